// The command line of pell-x2-upgrade: what it asks for, read with Qt's parser.
#pragma once

#include "cli.h"
#include "cli_terminal.h"

#include <string>
#include <vector>

enum cli_command {
    CLI_COMMAND_LIST,
    CLI_COMMAND_UPGRADE,
    CLI_COMMAND_STATION,
    CLI_COMMAND_HISTORY,
};

// Which rows `history` shows (with the selector's --serial and --device).
struct cli_history_query {
    bool failed = false; // --failed
    std::string since;   // --since DATE
    int limit = -1;      // --limit N; < 0: all
};

// Which devices an upgrade is for; with nothing chosen, the only one on the bus.
struct cli_selector {
    std::string location; // --device
    std::string serial;   // --serial
    bool all = false;     // --all
};

// What the station command serves and how.
struct cli_station_options {
    std::vector<std::string> ports; // --port, any number
    std::string serial_prefix;
    std::string expect_version;
    std::string sha256; // lower-case, whichever case was given
    std::string log_path;
    int jobs = 32;
    double settle_seconds = 3; // --settle
};

struct cli_options {
    cli_command command = CLI_COMMAND_LIST;
    std::string image; // upgrade: the firmware file
    cli_selector selector;
    bool json = false;
    bool quiet = false;
    int verbosity = 0; // how many times -v was given
    double wait_seconds = -1; // upgrade --wait: < 0 without it, infinity without a time
    cli_color color = CLI_COLOR_AUTO; // --color
    cli_station_options station;
    std::string expect_version; // upgrade --expect-version
    std::string history_path;   // --history FILE; empty: PELL_X2_HISTORY or the default
    bool no_history = false;    // --no-history
    cli_history_query history;
};

// Reads the command line into `options`. -1 when the program should go on; otherwise the exit
// status, after the help, the version or a usage error has been written.
int cli_parse(int argc, char **argv, const cli_io &io, cli_options *options);
// The log threshold the options ask for.
int cli_log_level(const cli_options &options);
