// pell-x2-upgrade: the command-line front end of the upgrader, as a library so that the product
// and the tests run the same code.
#pragma once

#include <string>

#include <cstdio>

// What the program tells its caller when it ends.
enum cli_status {
    CLI_OK = 0,              // every upgrade succeeded (or the listing worked)
    CLI_UPGRADE_FAILED = 1,  // an upgrade failed
    CLI_USAGE = 2,           // the command line is wrong
    CLI_NO_DEVICE = 3,       // no device, several and none chosen, or the selector matched none
    CLI_PERMISSION = 4,      // a device is there but this user may not open it
    CLI_IMAGE_UNUSABLE = 5,  // the image file cannot be upgraded from
    CLI_OUTPUT_ERROR = 6,    // all went well but standard output could not be written
};
// A signal (SIGINT, SIGTERM, SIGHUP) ends the program with 128 + its number: 130, 143, 129.

// Where the program writes: its results to `out`, its messages to `err`. Log diagnostics go to
// the log streams (standard error) regardless.
struct cli_io {
    FILE *out;
    FILE *err;
    bool out_is_terminal; // redraw progress lines in place instead of writing plain lines
};

// Runs the program on its command line; the exit status.
int cli_main(int argc, char **argv, const cli_io &io);
// Writes "pell-x2-upgrade: <message>" to io.err, the message made safe.
void print_message(const cli_io &io, const std::string &message);
