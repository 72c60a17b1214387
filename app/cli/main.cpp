#include "cli.h"
#include "cli_signals.h"
#include "cli_streams.h"

#include <clocale>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Before anything opens a file: a closed standard stream must not become a device's node.
    open_missing_standard_fds();
    // hidapi turns the device's texts into wide characters with the locale's character type.
    setlocale(LC_CTYPE, "");
    cli_signals_install();
    const cli_io io = {stdout, stderr, isatty(STDOUT_FILENO) == 1};
    return cli_main(argc, argv, io);
}
