// The two commands, from the parsed command line to the exit status.
#include "cli.h"
#include "cli_bus.h"
#include "cli_display.h"
#include "cli_history.h"
#include "cli_image.h"
#include "cli_interrupt.h"
#include "cli_json.h"
#include "cli_options.h"
#include "cli_run.h"
#include "cli_signals.h"
#include "cli_streams.h"
#include "cli_terminal.h"
#include "cli_trace.h"
#include "cli_wait.h"
#include "station_cli.h"
#include "support/console.h"
#include "support/log.h"
#include "support/safe_text.h"
#include "support/thread_safety.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

const char *const program = "pell-x2-upgrade";

// What a signal that ends the program at once still lets it write: the upgrades' outcomes as
// far as they went. Set while upgrades run.
struct pending_report {
    pell_mutex mutex;
    const std::vector<device_result> *results PELL_GUARDED_BY(mutex) = nullptr;
    // The listings, read while upgrades run.
    const std::vector<dev_listing> *devices PELL_GUARDED_BY(mutex) = nullptr;
    upgrade_gate *gate PELL_GUARDED_BY(mutex) = nullptr;
    const image_info *image PELL_GUARDED_BY(mutex) = nullptr;
    progress_display *display PELL_GUARDED_BY(mutex) = nullptr;
    // The upgrades' rows in the history.
    const std::vector<int64_t> *history_rows PELL_GUARDED_BY(mutex) = nullptr;
};

// The state of one run, shared with the signal watcher.
struct program_run {
    const cli_options &options;
    const cli_io &io;
    trace_sink &trace;
    checked_stream &out;
    int out_fd; // standard output's descriptor under the checked stream, for its terminal size
    history_writer &history;
    pending_report pending;
};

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

std::string access_words(const bus_device &device)
{
    if (device.listing.access_denied)
        return "no permission";
    return device.in_use_by ? "in use by process " + std::to_string(device.in_use_by) : "ok";
}

void print_listing(FILE *out, const std::vector<bus_device> &devices)
{
    fprintf(out, "%-16s %-11s %-20s %-12s %s\n", "LOCATION", "MODE", "SERIAL", "VERSION",
            "ACCESS");
    for (const bus_device &device : devices) {
        const dev_listing &listing = device.listing;
        const std::string version = listing.mode == DEV_MODE_BOOT ? "-"
                                    : device.version.empty()      ? "?"
                                                                  : safe_text(device.version);
        fprintf(out, "%-16s %-11s %-20s %-12s %s\n",
                listing.who.location[0] ? safe_text(listing.who.location).c_str() : "-",
                mode_name(listing.mode),
                listing.who.serial[0] ? safe_text(listing.who.serial).c_str() : "-",
                version.c_str(), access_words(device).c_str());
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
    // make a mess of the terminal. A terminal that cannot move its cursor gets plain lines.
    if (terminal_redraws(io.out_is_terminal) && options.verbosity == 0)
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

// The document or the summary lines of `results`, and the fix for a refused device; the status.
int report_results(const cli_options &options, const cli_io &io, const image_info &image,
                   const std::vector<device_result> &results)
{
    upgrade_report report;
    report.exit_status = cli_signal_status() ? cli_signal_status() : worst_status(results);
    report.image = &image;
    report.results = &results;
    const std::vector<std::string> denied = denied_names(results);
    if (!denied.empty())
        report.fix = permission_fix();
    if (options.json)
        write_upgrade_json(io.out, report);
    else
        print_summaries(io.out, results, outcome_colors(options.color, io.out_is_terminal));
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

// The results as far as they went when a signal ends the program at once: an upgrade that had
// not passed its gate was not started, nor will it be.
std::vector<device_result> results_so_far(pending_report &pending) PELL_REQUIRES(pending.mutex)
{
    const std::vector<device_result> &running = *pending.results;
    std::vector<device_result> results(running.size());
    for (size_t i = 0; i < running.size(); ++i) {
        if (pending.gate->has_left(i)) { // complete: its thread writes it no more
            results[i] = running[i];
            continue;
        }
        // Its thread may still write its result: only the listing it was given is known.
        results[i].listing = (*pending.devices)[i];
        results[i].outcome = OUTCOME_INTERRUPTED;
        results[i].reason = "interrupted before its first reset: the device was left as it was";
    }
    return results;
}

int upgrade_chosen(program_run &run, const image_info &image,
                   const std::vector<dev_listing> &chosen, signal_watch &watch)
{
    const cli_options &options = run.options;
    const cli_io &io = run.io;
    progress_display display(io.out, io.err, style_for(options, io), chosen, image.size);
    display.set_terminal(run.out_fd);
    display.set_outcome_colors(outcome_colors(options.color, io.out_is_terminal));
    upgrade_gate gate(chosen.size());
    std::vector<device_result> results;
    std::vector<std::string> names;
    for (const dev_listing &listing : chosen)
        names.push_back(device_description(listing));
    const std::vector<int64_t> rows = cli_history_begin(&run.history, chosen, image);
    {
        pell_lock lock(run.pending.mutex);
        run.pending.results = &results;
        run.pending.devices = &chosen;
        run.pending.gate = &gate;
        run.pending.image = &image;
        run.pending.display = &display;
        run.pending.history_rows = &rows;
    }
    watch.guard(&gate, names);
    display.begin();
    run_upgrades_into(chosen, image, run.trace.stream(), &display, &gate, &results,
                      options.expect_version);
    display.end();
    watch.guard(nullptr, {});
    {
        pell_lock lock(run.pending.mutex);
        run.pending.results = nullptr;
    }
    cli_history_complete(&run.history, rows, results, image);
    run.trace.end_line();
    return report_results(options, io, image, results);
}

int run_upgrade(program_run &run, signal_watch &watch)
{
    const cli_options &options = run.options;
    const cli_io &io = run.io;
    console_scope scope(run.trace.stream());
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
    return upgrade_chosen(run, image, chosen, watch);
}

// Ends the process at once on a signal, with what it owes: the message and, while upgrades
// ran, their outcomes so far. Runs on the watcher's thread; nothing after it runs.
[[noreturn]] void end_now(program_run &run, int status)
{
    run.trace.between_lines(
        [&] { print_message(run.io, "interrupted by signal " + std::to_string(status - 128)); });
    pell_lock lock(run.pending.mutex);
    if (run.pending.results) {
        run.pending.display->abandon();
        const std::vector<device_result> results = results_so_far(run.pending);
        cli_history_complete(&run.history, *run.pending.history_rows, results, *run.pending.image);
        report_results(run.options, run.io, *run.pending.image, results);
    }
    if (run.out.finish() == 0)
        fflush(nullptr);
    _exit(status);
}

int run_command(program_run &run)
{
    // The station heeds its signals itself: the first stops taking devices, the second aborts.
    if (run.options.command == CLI_COMMAND_STATION)
        return run_station(run.options, run.io, run.trace.stream(), &run.history);
    if (run.options.command == CLI_COMMAND_HISTORY)
        return run_history(run.options, run.io,
                           run.io.out_is_terminal ? cli_terminal_columns(run.out_fd) - 1 : 0);
    signal_watch watch(
        [&run](const std::string &message) {
            run.trace.between_lines([&] { print_message(run.io, message); });
        },
        [&run](int status) { end_now(run, status); });
    if (run.options.command == CLI_COMMAND_LIST)
        return run_list(run.options, run.io, run.trace.stream());
    return run_upgrade(run, watch);
}

// The status once the output is known to have been written: a lost output is an error.
int checked_status(const cli_io &io, checked_stream &out, int status)
{
    const int error = out.finish();
    if (error != 0) {
        fprintf(io.err, "%s: write error: %s\n", program, strerror(error));
        fflush(io.err);
    }
    const bool lost = error != 0 || ferror(io.err);
    return lost && status == CLI_OK ? CLI_OUTPUT_ERROR : status;
}

} // namespace

int cli_main(int argc, char **argv, const cli_io &io)
{
    checked_stream out(io.out, io.out_is_terminal);
    cli_io checked = io;
    checked.out = out.stream();
    cli_options options;
    const int parsed = cli_parse(argc, argv, checked, &options);
    if (parsed >= 0)
        return checked_status(io, out, parsed);
    set_loglevel(cli_log_level(options));
    // The device trace and the log go to standard error with -v only; standard output belongs
    // to the results.
    trace_sink trace(options.verbosity > 0 ? stderr : nullptr);
    const bool writes_history =
        options.command == CLI_COMMAND_UPGRADE || options.command == CLI_COMMAND_STATION;
    history_writer history(writes_history ? cli_history_path(options) : std::string(),
                           options.command == CLI_COMMAND_STATION ? "pell-x2-upgrade station"
                                                                  : program);
    program_run run{options, checked, trace, out, fileno(io.out), history, {}};
    const int status = cli_history_status(&history, io.err, run_command(run));
    // A station ends on a signal by design; its status says whether a device failed.
    const bool ended_by_signal = options.command != CLI_COMMAND_STATION && cli_signal_status();
    return checked_status(io, out, ended_by_signal ? cli_signal_status() : status);
}

void print_message(const cli_io &io, const std::string &message)
{
    fprintf(io.err, "%s: %s\n", program, safe_text(message).c_str());
    fflush(io.err);
}
