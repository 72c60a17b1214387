// The two commands, from the parsed command line to the exit status.
#include "cli.h"
#include "cli_bus.h"
#include "cli_display.h"
#include "cli_image.h"
#include "cli_json.h"
#include "cli_options.h"
#include "cli_run.h"
#include "cli_signals.h"
#include "cli_wait.h"
#include "station_cli.h"
#include "support/console.h"
#include "support/log.h"

#include <algorithm>
#include <cstdio>

namespace
{

const char *const program = "pell-x2-upgrade";

// Where the device trace (device reports, the text progress bar) goes: nowhere, or with -v to
// standard error; never to standard output, which belongs to the results.
class trace_sink
{
  public:
    explicit trace_sink(bool shown) : stream_(shown ? stderr : fopen("/dev/null", "w")) {}
    ~trace_sink()
    {
        if (stream_ && stream_ != stderr)
            fclose(stream_);
    }
    trace_sink(const trace_sink &) = delete;
    trace_sink &operator=(const trace_sink &) = delete;
    FILE *stream() const { return stream_ ? stream_ : stderr; }

  private:
    FILE *stream_;
};

void print_message(const cli_io &io, const std::string &message)
{
    fprintf(io.err, "%s: %s\n", program, message.c_str());
    fflush(io.err);
}

bool any_denied(const std::vector<bus_device> &devices)
{
    return std::any_of(devices.begin(), devices.end(),
                       [](const bus_device &device) { return device.listing.access_denied; });
}

void print_permission_fix(const cli_io &io, const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        print_message(io, "you may not open the Pell x2 " + name + ": permission denied");
    fprintf(io.err, "%s\n", permission_fix().c_str());
    fflush(io.err);
}

std::vector<std::string> denied_names(const std::vector<bus_device> &devices)
{
    std::vector<std::string> names;
    for (const bus_device &device : devices)
        if (device.listing.access_denied)
            names.push_back(device_description(device.listing));
    return names;
}

void print_listing(FILE *out, const std::vector<bus_device> &devices)
{
    fprintf(out, "%-16s %-11s %-20s %-12s %s\n", "LOCATION", "MODE", "SERIAL", "VERSION",
            "ACCESS");
    for (const bus_device &device : devices) {
        const dev_listing &listing = device.listing;
        const char *version = listing.mode == DEV_MODE_BOOT ? "-"
                              : device.version.empty()      ? "?"
                                                            : device.version.c_str();
        fprintf(out, "%-16s %-11s %-20s %-12s %s\n",
                listing.who.location[0] ? listing.who.location : "-",
                mode_name(listing.mode), listing.who.serial[0] ? listing.who.serial : "-",
                version, listing.access_denied ? "no permission" : "ok");
    }
    fflush(out);
}

int run_list(const cli_options &options, const cli_io &io, FILE *trace)
{
    console_scope scope(trace);
    std::vector<bus_device> devices;
    if (!list_bus(&devices)) {
        print_message(io, "the USB bus cannot be listed");
        return CLI_NO_DEVICE;
    }
    ask_versions(&devices);
    const int status = devices.empty()      ? CLI_NO_DEVICE
                       : any_denied(devices) ? CLI_PERMISSION
                                             : CLI_OK;
    if (options.json)
        write_list_json(io.out, devices, status,
                        status == CLI_PERMISSION ? permission_fix() : std::string());
    else if (!devices.empty())
        print_listing(io.out, devices);
    if (devices.empty())
        print_message(io, "no Pell x2 on the bus");
    if (status == CLI_PERMISSION)
        print_permission_fix(io, denied_names(devices));
    return status;
}

// Ends an upgrade that could not start: the message, and the document with --json.
int refuse_upgrade(const cli_options &options, const cli_io &io, upgrade_report report)
{
    print_message(io, report.error);
    if (options.json)
        write_upgrade_json(io.out, report);
    return report.exit_status;
}

display_style style_for(const cli_options &options, const cli_io &io)
{
    if (options.json || options.quiet)
        return DISPLAY_NONE;
    // The device trace on standard error draws its own progress bar: redrawing ours too would
    // make a mess of the terminal.
    if (io.out_is_terminal && options.verbosity == 0)
        return DISPLAY_TERMINAL;
    return DISPLAY_PLAIN;
}

int worst_status(const std::vector<device_result> &results)
{
    int status = CLI_OK;
    for (const device_result &result : results)
        status = std::max(status, outcome_status(result.outcome));
    return status;
}

std::vector<std::string> denied_names(const std::vector<device_result> &results)
{
    std::vector<std::string> names;
    for (const device_result &result : results)
        if (result.outcome == OUTCOME_DENIED)
            names.push_back(device_description(result.listing));
    return names;
}

int upgrade_chosen(const cli_options &options, const cli_io &io, FILE *trace,
                   const image_info &image, const std::vector<dev_listing> &chosen)
{
    progress_display display(io.out, io.err, style_for(options, io), chosen, image.size);
    display.begin();
    const std::vector<device_result> results =
        run_upgrades(chosen, image, trace, &display);
    display.end();
    upgrade_report report;
    report.exit_status = worst_status(results);
    report.image = &image;
    report.results = &results;
    const std::vector<std::string> denied = denied_names(results);
    if (!denied.empty())
        report.fix = permission_fix();
    if (options.json)
        write_upgrade_json(io.out, report);
    else
        print_summaries(io.out, results);
    if (!denied.empty())
        print_permission_fix(io, denied);
    return report.exit_status;
}

// upgrade --wait: waits for the selection to choose; CLI_OK, or the status to end with.
int wait_for_device(const cli_options &options, const cli_io &io, std::vector<bus_device> *devices,
                    std::vector<dev_listing> *chosen, selection_result *selection)
{
    cli_signals_install(); // before the message: a Ctrl-C after it ends the wait
    print_message(io, "waiting for the Pell x2 to be plugged in (Ctrl-C stops)");
    switch (wait_for_selection(options.selector, options.wait_seconds, devices, chosen, selection)) {
    case WAIT_CHOSEN:
    case WAIT_UNWATCHABLE: // the selection says what is missing
        return CLI_OK;
    case WAIT_TIMED_OUT:
        return CLI_OK; // reported as no device
    case WAIT_INTERRUPTED:
        print_message(io, "interrupted while waiting for a Pell x2");
        return cli_signal_status();
    }
    return CLI_OK;
}

int run_upgrade(const cli_options &options, const cli_io &io, FILE *trace)
{
    console_scope scope(trace);
    upgrade_report report;
    // A bad file must be refused before the bus is even searched.
    image_info image;
    std::string reason;
    if (inspect_image(options.image, &image, &reason) < 0) {
        report.exit_status = CLI_IMAGE_UNUSABLE;
        report.error = reason;
        return refuse_upgrade(options, io, report);
    }
    report.image = &image;
    std::vector<bus_device> devices;
    if (!list_bus(&devices)) {
        report.exit_status = CLI_NO_DEVICE;
        report.error = "the USB bus cannot be listed";
        return refuse_upgrade(options, io, report);
    }
    std::vector<dev_listing> chosen;
    selection_result selection = select_devices(devices, options.selector, &chosen);
    if (selection != SELECTED && options.wait_seconds >= 0) {
        if (const int status = wait_for_device(options, io, &devices, &chosen, &selection);
            status != CLI_OK)
            return status;
    }
    if (selection != SELECTED) {
        report.exit_status = CLI_NO_DEVICE;
        report.error = selection_message(selection, options.selector, devices.size());
        report.on_bus = &devices;
        const int status = refuse_upgrade(options, io, report);
        if (!options.json && !devices.empty())
            print_candidates(io.err, devices);
        return status;
    }
    return upgrade_chosen(options, io, trace, image, chosen);
}

} // namespace

int cli_main(int argc, char **argv, const cli_io &io)
{
    cli_options options;
    const int parsed = cli_parse(argc, argv, io, &options);
    if (parsed >= 0)
        return parsed;
    set_loglevel(cli_log_level(options));
    trace_sink trace(options.verbosity > 0);
    if (options.command == CLI_COMMAND_LIST)
        return run_list(options, io, trace.stream());
    if (options.command == CLI_COMMAND_STATION)
        return run_station(options, io, trace.stream());
    return run_upgrade(options, io, trace.stream());
}
