/*
 * Turns the station's events into output in one of three styles: a block of rows redrawn in place
 * on a terminal, a text line per event, or one JSON record per finished job. The event methods
 * write at once in the plain and JSON styles, while the terminal style shows ports only through
 * on_refresh, which overwrites the block it drew before. The block's height is kept between calls,
 * and notices for the error stream erase the block first, so the next refresh draws a new one
 * below them. Failed records are collected in every style and shown again under the totals.
 */
#include "station_screen.h"

#include "cli_terminal.h"
#include "support/safe_text.h"
#include "support/utf8.h"

#include <cstdint>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

constexpr int fallback_width = 80;

int terminal_width(FILE *out)
{
    // The call fails when the output is not a terminal, and some terminals report zero columns;
    // both end in the fallback.
    struct winsize size = {};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return fallback_width;
}

std::string pad(const std::string &text, size_t width)
{
    // A text that fills its column still gets one space, so neighbouring columns never run
    // together: at width 16, 3 bytes get 13 spaces and 16 bytes get one.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

} // namespace

std::string fit_to_width(const std::string &text, int width)
{
    // A width of zero or less must be caught before the cast, where a negative one would become
    // huge. The cut comes after safe_text, so it counts the columns that are really printed.
    return width > 0 ? utf8_cut_to_columns(safe_text(text), size_t(width)) : std::string();
}

std::string station_totals_line(const station_totals &totals)
{
    std::string line = "upgraded " + std::to_string(totals.upgraded) + ", failed " +
                       std::to_string(totals.failed) + ", skipped " +
                       std::to_string(totals.skipped);
    if (totals.unplugged > 0)
        line += ", unplugged " + std::to_string(totals.unplugged);
    if (totals.not_served > 0)
        line += ", not served " + std::to_string(totals.not_served);
    char rest[96];
    snprintf(rest, sizeof rest, ", in progress %d, %.0f devices per hour", totals.in_progress,
             station_per_hour(totals));
    return line + rest;
}

namespace
{

std::string port_columns(const station_port &port)
{
    return pad(port.location, 16) + pad(port.serial.empty() ? "-" : port.serial, 20);
}


} // namespace

std::string station_row(const station_port &port)
{
    const std::string row = port_columns(port);
    if (port.running)
        return row + pad(upgrade_stage_name(port.stage), 11) + std::to_string(port.percent) + "%";
    return row + port.outcome;
}

// The outcome is painted after the cut, so that no colour is cut in two.
std::string shown_station_row(const station_port &port, int width, bool color)
{
    // These rows carry no colour, so they can be cut as a whole.
    if (port.running || port.outcome.empty())
        return fit_to_width(station_row(port), width);
    const std::string columns = fit_to_width(port_columns(port), width);
    // With short names the columns take 16 + 20 = 36, so an 80-column terminal, drawn at width 79,
    // leaves 43 for the outcome.
    const int left = width - int(utf8_columns(columns));
    if (left <= 0)
        return columns;
    return columns + painted_outcome(fit_to_width(port.outcome, left), color);
}

station_screen::station_screen(FILE *out, FILE *err, station_style style)
    : out_(out), err_(err), style_(style)
{
}

void station_screen::event_line(const station_port &port, const std::string &what)
{
    if (style_ != STATION_PLAIN)
        return;
    const std::string who = port.location + (port.serial.empty() ? "" : " " + port.serial);
    fprintf(out_, "%s: %s\n", safe_text(who).c_str(), safe_text(what).c_str());
    fflush(out_);
}

void station_screen::on_started(const station_port &port)
{
    event_line(port, "arrived");
}

void station_screen::on_stage(const station_port &port)
{
    event_line(port, upgrade_stage_name(port.stage));
}

std::string station_failure_line(const station_record &record)
{
    const std::string who = (record.location.empty() ? "-" : record.location) + " " +
                            (record.serial.empty() ? "-" : record.serial);
    return "failed " + safe_text(who) + ": " + safe_text(record.reason);
}

void station_screen::on_finished(const station_port &port, const station_record &record)
{
    // Kept before the JSON style returns, because print_totals lists the failures in that style
    // too.
    if (record.outcome == STATION_FAILED)
        failures_.push_back(record);
    if (style_ == STATION_JSON) {
        fprintf(out_, "%s\n", station_record_json(record).c_str());
        fflush(out_);
        return;
    }
    const std::string who = port.location + (port.serial.empty() ? "" : " " + port.serial);
    // Not sent through event_line: the colour has to be added after safe_text, not passed through
    // it.
    if (style_ == STATION_PLAIN)
        fprintf(out_, "%s: %s\n", safe_text(who).c_str(),
                painted_outcome(safe_text(port.outcome), colors_).c_str());
    fflush(out_);
}

void station_screen::on_log_error(const std::string &reason)
{
    erase_rows();
    fprintf(err_,
            "pell-x2-upgrade: the log cannot take a record: %s; no new device until it does "
            "(trying again every second)\n",
            safe_text(reason).c_str());
    fflush(err_);
}

void station_screen::on_log_back()
{
    erase_rows();
    fprintf(err_, "pell-x2-upgrade: the log takes records again; new devices are served\n");
    fflush(err_);
}

void station_screen::on_history_error(const std::string &reason)
{
    erase_rows();
    fprintf(err_, "pell-x2-upgrade: the upgrade history could not keep this upgrade: %s\n",
            safe_text(reason).c_str());
    fflush(err_);
}

void station_screen::on_stopping(int running)
{
    erase_rows();
    fprintf(err_, "pell-x2-upgrade: stopping: no new device; waiting for %d running upgrade%s "
                  "(a second signal aborts them)\n",
            running, running == 1 ? "" : "s");
    fflush(err_);
}

void station_screen::erase_rows()
{
    // Zero must not reach the escape sequence, since terminals take a move up by 0 as a move by 1.
    if (style_ != STATION_TERMINAL || drawn_rows_ == 0)
        return;
    fprintf(out_, "\x1b[%dA\x1b[J", drawn_rows_);
    // Flushed before the caller writes its notice to the other stream, or the erase could arrive
    // later and wipe the notice.
    fflush(out_);
    drawn_rows_ = 0;
}

void station_screen::on_refresh(const std::vector<const station_port *> &ports,
                                const station_totals &totals)
{
    if (style_ != STATION_TERMINAL)
        return;
    // One column less than the width, so that no terminal wraps the line on its own.
    const int width = terminal_width(out_) - 1;
    // The cursor rests on the line below the block, so moving up by its height reaches the first
    // row. After an erase the height is 0 and drawing starts where the cursor is.
    std::string frame = drawn_rows_ > 0 ? "\x1b[" + std::to_string(drawn_rows_) + "A" : "";
    for (const station_port *port : ports)
        frame += "\r\x1b[2K" + shown_station_row(*port, width, colors_) + "\n";
    frame += "\r\x1b[2K" + fit_to_width(station_totals_line(totals), width) + "\n";
    frame += failure_lines(width);
    fputs(frame.c_str(), out_);
    fflush(out_);
    // Must equal the line ends in the frame, as the next move up relies on it: 3 ports, the totals
    // and 2 failures make 6.
    drawn_rows_ = int(ports.size()) + 1 + int(failures_.size());
}

// Each failure on a line of its own, cut to `width` columns (0: not cut), for the terminal.
std::string station_screen::failure_lines(int width) const
{
    std::string lines;
    for (const station_record &record : failures_) {
        const std::string line = station_failure_line(record);
        lines += (width > 0 ? "\r\x1b[2K" : "") +
                 painted_outcome(width > 0 ? fit_to_width(line, width) : line, colors_) + "\n";
    }
    return lines;
}

void station_screen::print_totals(const station_totals &totals)
{
    if (style_ == STATION_TERMINAL)
        return; // the last frame shows them, and the failures under them
    // In the JSON style the totals go to the error stream, so the output holds nothing but
    // records.
    FILE *to = style_ == STATION_JSON ? err_ : out_;
    fprintf(to, "%s\n%s", station_totals_line(totals).c_str(), failure_lines(0).c_str());
    fflush(to);
}
