// The station command of pell-x2-upgrade.
#pragma once

#include "cli.h"
#include "cli_options.h"

#include <cstdio>

class history_writer;

// Runs the station the options describe until SIGINT or SIGTERM; 0 when no device failed, 1
// when one did, 5 for an unusable image (or one of another SHA-256), 2 for a log that cannot be
// opened. Its rows go into `history`.
int run_station(const cli_options &options, const cli_io &io, FILE *trace,
                history_writer *history);
