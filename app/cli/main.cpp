#include "cli.h"
#include "cli_signals.h"
#include "cli_streams.h"

#include <clocale>
#include <malloc.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // A station runs for days with a thread per device (each joined when its job ends). glibc
    // gives new threads arenas of their own, whose leftover fragments add up; one shared arena
    // keeps memory flat, and the jobs allocate too little to contend for it.
    mallopt(M_ARENA_MAX, 1);
    // Before anything opens a file: a closed standard stream must not become a device's node.
    open_missing_standard_fds();
    // hidapi turns the device's texts into wide characters with the locale's character type.
    setlocale(LC_CTYPE, "");
    cli_signals_install();
    const cli_io io = {stdout, stderr, isatty(STDOUT_FILENO) == 1};
    return cli_main(argc, argv, io);
}
