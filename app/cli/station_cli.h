// The station command of pell-x2-upgrade.
#pragma once

#include "cli.h"
#include "cli_options.h"

#include <cstdio>

class history_writer;
struct station_totals;

// Runs the station the options describe until SIGINT or SIGTERM; 0 when no device failed, 1
// when one did, 5 for an unusable image (or one of another SHA-256), 2 for a log that cannot be
// opened. Its rows go into `history`.
int run_station(const cli_options &options, const cli_io &io, FILE *trace,
                history_writer *history);
// The exit status of a station that ended with `totals`: 1 when a device failed, else 6 when
// the log refused a record, else 0.
int station_exit_status(const station_totals &totals);
