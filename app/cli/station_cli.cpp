// The station command: the image checked once, the log opened, the station run until a signal.
#include "station_cli.h"

#include "cli_signals.h"
#include "cli_terminal.h"
#include "station.h"
#include "station_screen.h"
#include "support/console.h"
#include "support/log.h"
#include "support/safe_text.h"

#include <csignal>

namespace
{

station_style style_for(const cli_options &options, const cli_io &io)
{
    if (options.json)
        return STATION_JSON;
    // A terminal that cannot move its cursor gets a line per event.
    return terminal_redraws(io.out_is_terminal) && options.verbosity == 0 ? STATION_TERMINAL
                                                                           : STATION_PLAIN;
}

// The image, read once and checked against --sha256; CLI_OK or the status to end with.
int load_image(const cli_options &options, const cli_io &io, image_info *image)
{
    std::string reason;
    if (inspect_image(options.image, image, &reason) < 0) {
        print_message(io, reason);
        return CLI_IMAGE_UNUSABLE;
    }
    const std::string &wanted = options.station.sha256;
    if (!wanted.empty() && wanted != image->sha256) {
        print_message(io, "the image " + options.image + " has SHA-256 " + image->sha256 +
                              ", not " + wanted + ": the station does not start");
        return CLI_IMAGE_UNUSABLE;
    }
    return CLI_OK;
}

station_config config_of(const cli_options &options, const image_info &image, FILE *trace,
                         station_log *log, history_writer *history)
{
    station_config config;
    config.image = &image;
    config.ports = options.station.ports;
    config.serial_prefix = options.station.serial_prefix;
    config.expect_version = options.station.expect_version;
    config.jobs = options.station.jobs;
    config.settle_seconds = options.station.settle_seconds;
    config.trace = trace;
    config.log = log->is_open() ? log : nullptr;
    config.abort = cli_abort_flag();
    config.history = history;
    return config;
}

} // namespace

int run_station(const cli_options &options, const cli_io &io, FILE *trace,
                history_writer *history)
{
    cli_signals_install();
    // A log past the file size limit is a log that refuses records, not the station's end.
    signal(SIGXFSZ, SIG_IGN);
    console_scope scope(trace);
    image_info image;
    if (const int status = load_image(options, io, &image); status != CLI_OK)
        return status;
    station_log log;
    std::string reason;
    if (!options.station.log_path.empty() && !log.open(options.station.log_path, &reason)) {
        print_message(io, "the log cannot be opened: " + reason);
        return CLI_USAGE;
    }
    const station_style style = style_for(options, io);
    // Rows redrawn in place would be torn by diagnostics; the rows carry the reasons.
    if (style == STATION_TERMINAL)
        set_loglevel(0);
    station_screen screen(io.out, io.err, style);
    screen.set_outcome_colors(outcome_colors(options.color, io.out_is_terminal));
    const station_config config = config_of(options, image, trace, &log, history);
    station_totals totals;
    if (!station_run(config, &screen, cli_signal_fd(), &totals, &reason)) {
        print_message(io, reason);
        return CLI_NO_DEVICE;
    }
    screen.print_totals(totals);
    return station_exit_status(totals);
}

int station_exit_status(const station_totals &totals)
{
    if (totals.failed > 0)
        return CLI_UPGRADE_FAILED;
    return totals.log_refused ? CLI_OUTPUT_ERROR : CLI_OK;
}
