#include "cli.h"

#include <unistd.h>

int main(int argc, char *argv[])
{
    const cli_io io = {stdout, stderr, isatty(STDOUT_FILENO) == 1};
    return cli_main(argc, argv, io);
}
