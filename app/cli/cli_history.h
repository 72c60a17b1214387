// The upgrade history as the command line keeps it (a row per upgrade) and shows it (`history`).
#pragma once

#include "cli.h"
#include "cli_image.h"
#include "cli_options.h"
#include "cli_run.h"
#include "upgrade/history.h"

#include <cstdint>
#include <string>
#include <vector>

// The history that `options` choose: --no-history, --history, PELL_X2_HISTORY or the default.
std::string cli_history_path(const cli_options &options);
// The row of one device's upgrade, as it stands in `result`.
history_row cli_history_row(const device_result &result, const image_info &image);
// Opens a row per device before their upgrades start; the ids, in the same order.
std::vector<int64_t> cli_history_begin(history_writer *history,
                                       const std::vector<dev_listing> &devices,
                                       const image_info &image);
// Completes the rows begun as `ids` with the results.
void cli_history_complete(history_writer *history, const std::vector<int64_t> &ids,
                          const std::vector<device_result> &results, const image_info &image);
// Says once what became of the history (a damaged file moved aside, a row not kept); the exit
// status: 6 when a row was not kept and all else went well, else `status`.
int cli_history_status(history_writer *history, FILE *err, int status);
// The width of the terminal behind `fd`; 80 when it does not tell.
int cli_terminal_columns(int fd);
// The `history` command: the rows asked for, newest first; a table cut to `columns` (0: not
// cut), or JSON Lines.
int run_history(const cli_options &options, const cli_io &io, int columns);
// One row of the table: started, location, serial, versions, outcome, reason.
std::string history_table_line(const history_row &row);
// One row as a JSON object on one line.
std::string history_json_line(const history_row &row);
