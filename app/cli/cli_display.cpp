/*
 * Shows running upgrades as a block of lines rewritten in place, or as one plain line per stage
 * change. The upgrade threads report through on_stage, on_progress and on_finished, which update a
 * row under mutex_ and redraw the whole block. Between begin() and end() in terminal style, log
 * output passes through a stream that lifts the block, writes the message and draws the block
 * again. Terminal and colours must be set before begin(). The style can drop to plain when the
 * window gets too small, and to none on abandon(). The summary functions need no display object.
 */
#include "cli_display.h"

#include "cli_bus.h"
#include "cli_terminal.h"
#include "support/log.h"
#include "support/safe_text.h"
#include "support/utf8.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/ioctl.h>

namespace
{

// line_of pads to this width and shown_line finds the outcome by it, so a name longer than this
// has to be shortened first.
constexpr size_t name_width = 16;
// Limits redraws caused by progress to about ten a second, for all devices together.
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr double kib = 1024.0;

std::string short_name(const dev_listing &listing)
{
    std::string name = safe_text(device_name(listing));
    return name.size() > name_width ? name.substr(0, name_width) : name;
}

// Raised by SIGWINCH: the terminal's size is read again before the next redraw.
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

extern "C" void note_resize(int)
{
    // A signal handler may neither take the mutex nor use stdio, so it only raises the flag;
    // redraw_locked lowers it and does the work.
    resized.store(true);
}

void watch_resizes()
{
    struct sigaction action = {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls that can be restarted resume, so that resizing the
    // window does not make them fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

// `line` cut to `columns` characters (0: not cut).
std::string cut_to(const std::string &line, size_t columns)
{
    return columns > 0 ? utf8_cut_to_columns(line, columns) : line;
}

std::string minutes_seconds(double seconds)
{
    // Rounds to the nearest second: 89.6 becomes 90 and prints "1:30". Hours are not split off, so
    // 3600 prints "60:00".
    const long whole = long(seconds + 0.5);
    char text[32];
    snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

std::string version_or_unknown(const std::string &version)
{
    return version.empty() ? "?" : version;
}

// "1.0.0 -> 2.0.0", or "to 2.0.0" when the device had no version to tell (a bootloader).
std::string version_change(const device_result &result)
{
    if (result.version_before.empty())
        return "to " + version_or_unknown(result.version_after);
    return result.version_before + " -> " + version_or_unknown(result.version_after);
}

} // namespace

progress_display::progress_display(FILE *out, FILE *err, display_style style,
                                   const std::vector<dev_listing> &devices, uint64_t image_size)
    : out_(out), err_(err), image_size_(image_size), style_(style)
{
    // Rows keep the order of `devices`; the index in the observer calls is a position in this
    // vector.
    for (const dev_listing &listing : devices) {
        row r;
        r.name = short_name(listing);
        rows_.push_back(r);
    }
}

progress_display::~progress_display()
{
    // Covers a display destroyed without end(): the log would otherwise keep a stream whose cookie
    // is this dead object. After end() it does nothing.
    give_log_back();
}

void progress_display::set_terminal(int fd)
{
    pell_lock lock(mutex_);
    terminal_fd_ = fd;
    if (style_ == DISPLAY_TERMINAL && fd >= 0)
        watch_resizes();
    read_terminal_size();
}

void progress_display::read_terminal_size()
{
    winsize size = {};
    // On failure the earlier size stays; at first that is 0, which means unknown.
    if (terminal_fd_ < 0 || ioctl(terminal_fd_, TIOCGWINSZ, &size) != 0)
        return;
    columns_ = size.ws_col;
    terminal_rows_ = size.ws_row;
}

// The block and the line under it fit on the screen: the cursor can reach its first line.
bool progress_display::block_fits() const
{
    // Each row ends in a newline, so the cursor rests one line below the block: on 24 terminal
    // rows 23 devices fit and 24 do not.
    return terminal_rows_ == 0 || rows_.size() < terminal_rows_;
}

void progress_display::set_outcome_colors(bool on)
{
    colors_ = on;
}

void progress_display::begin()
{
    pell_lock lock(mutex_);
    // Decided before anything is drawn, so there is no block to erase when falling back to plain
    // lines.
    if (style_ == DISPLAY_TERMINAL && !block_fits())
        style_ = DISPLAY_PLAIN;
    if (style_ != DISPLAY_TERMINAL)
        return;
    redraw_locked();
    route_log_here();
}

void progress_display::end()
{
    // Must come before the lock: closing the log stream can flush text through log_write, which
    // takes mutex_ itself.
    give_log_back();
    pell_lock lock(mutex_);
    erase_locked(); // the summary lines take the block's place
}

void progress_display::abandon()
{
    pell_lock lock(mutex_);
    if (style_ == DISPLAY_TERMINAL)
        erase_locked();
    // Later news from the upgrades is dropped, while log messages still reach err_. The log
    // streams are not given back here because they belong to the thread that runs begin() and
    // end().
    style_ = DISPLAY_NONE;
}

void progress_display::on_stage(size_t index, upgrade_stage stage)
{
    pell_lock lock(mutex_);
    if (style_ == DISPLAY_NONE || stage == UPGRADE_STAGE_DONE)
        return; // the summary says how it ended
    row &r = rows_[index];
    r.stage = stage;
    if (stage == UPGRADE_STAGE_WRITING) {
        r.writing = true;
        // The clock starts with the writing stage, so time spent in earlier stages does not lower
        // the rate.
        r.writing_since = clock::now();
    }
    if (style_ == DISPLAY_PLAIN) {
        fprintf(out_, "%s: %s\n", r.name.c_str(), upgrade_stage_name(stage));
        fflush(out_);
        return;
    }
    redraw_locked();
}

void progress_display::on_progress(size_t index, int percent)
{
    pell_lock lock(mutex_);
    if (style_ != DISPLAY_TERMINAL)
        return;
    row &r = rows_[index];
    r.percent = percent;
    // Example: 25% of 1048576 bytes after 10 s is 262144 bytes, so 25.6 KiB/s, and the remaining
    // 786432 bytes take 30 s. At 0% nothing is computed, which also avoids a division by a zero
    // rate.
    const double done = double(image_size_) * percent / 100.0;
    const std::chrono::duration<double> spent = clock::now() - r.writing_since;
    if (r.writing && spent.count() > 0 && done > 0) {
        r.bytes_per_s = done / spent.count();
        r.seconds_left = (double(image_size_) - done) / r.bytes_per_s;
    }
    // A skipped redraw loses nothing, as the row keeps its percent for the next one. 100 is drawn
    // regardless, since no further progress may follow to show it.
    if (percent == 100 || clock::now() - last_draw_ >= redraw_interval)
        redraw_locked();
}

void progress_display::on_finished(size_t index, const device_result &result)
{
    pell_lock lock(mutex_);
    if (style_ != DISPLAY_TERMINAL)
        return;
    // Only the pointer is kept, so the text must outlive the row.
    rows_[index].finished = outcome_name(result.outcome);
    redraw_locked();
}

std::string progress_display::line_of(const row &r) const
{
    char line[128];
    const char *stage = r.finished ? r.finished : upgrade_stage_name(r.stage);
    // The rate and the time left belong to the writing alone.
    if (r.stage != UPGRADE_STAGE_WRITING || r.finished) {
        snprintf(line, sizeof line, "%-*s %-17s", int(name_width), r.name.c_str(), stage);
        return line;
    }
    // Until a rate has been measured only the percentage is shown, not a rate of zero.
    if (r.bytes_per_s > 0)
        snprintf(line, sizeof line, "%-*s %-17s %3d%%  %7.1f KiB/s  %s left", int(name_width),
                 r.name.c_str(), stage, r.percent, r.bytes_per_s / kib,
                 minutes_seconds(r.seconds_left).c_str());
    else
        snprintf(line, sizeof line, "%-*s %-17s %3d%%", int(name_width), r.name.c_str(), stage,
                 r.percent);
    return line;
}

// The row cut to `width`, its outcome painted after the cut so that no colour is cut in two.
std::string progress_display::shown_line(const row &r, size_t width) const
{
    const std::string line = cut_to(line_of(r), width);
    // 16 columns of name and one space put the outcome at index 17; a line cut to 17 or less has
    // no outcome left to paint.
    const size_t outcome_at = name_width + 1;
    if (!r.finished || line.size() <= outcome_at)
        return line;
    return line.substr(0, outcome_at) + painted_outcome(line.substr(outcome_at), colors_);
}

// Moves back to the first line of the block and rewrites every line of it, each cut short of
// the terminal's last column so that none wraps.
void progress_display::redraw_locked()
{
    // The flag is lowered before the size is read, so a resize arriving during the read raises it
    // again for the next redraw.
    if (resized.exchange(false)) {
        read_terminal_size();
        if (!block_fits()) { // from now on a plain line per stage change
            erase_locked();
            style_ = DISPLAY_PLAIN;
            return;
        }
    }
    // The first drawing starts at the cursor. An empty block is left out because common terminals
    // take a move of 0 lines as 1.
    if (drawn_ && !rows_.empty())
        fprintf(out_, "\x1b[%zuA", rows_.size());
    // 80 columns give 79. A width of 1 stays 1, since 0 would mean "not cut".
    const size_t width = columns_ > 1 ? columns_ - 1 : columns_;
    for (const row &r : rows_)
        fprintf(out_, "\r\x1b[2K%s\n", shown_line(r, width).c_str());
    fflush(out_);
    drawn_ = true;
    last_draw_ = clock::now();
}

// Clears the block and leaves the cursor where it began.
void progress_display::erase_locked()
{
    if (!drawn_ || rows_.empty())
        return;
    fprintf(out_, "\x1b[%zuA\r\x1b[J", rows_.size());
    fflush(out_);
    // Makes the next redraw start at the cursor instead of moving up over lines that are no longer
    // the block's.
    drawn_ = false;
}

// A log message would break the block in two: it goes above it, and the block below it.
void progress_display::write_log_text(const char *data, size_t size)
{
    pell_lock lock(mutex_);
    if (style_ == DISPLAY_TERMINAL)
        erase_locked();
    // erase_locked has flushed out_, and err_ is flushed before the redraw, so both streams reach
    // a shared terminal in the right order.
    fwrite(data, 1, size, err_);
    fflush(err_);
    if (style_ == DISPLAY_TERMINAL)
        redraw_locked();
}

ssize_t progress_display::log_write(void *cookie, const char *data, size_t size)
{
    static_cast<progress_display *>(cookie)->write_log_text(data, size);
    // A smaller count would make stdio treat the write to the log stream as failed.
    return ssize_t(size);
}

void progress_display::route_log_here()
{
    cookie_io_functions_t functions = {};
    functions.write = log_write;
    log_stream_ = fopencookie(this, "w", functions);
    // Without the stream the log keeps its old streams, and give_log_back sees null and does
    // nothing.
    if (!log_stream_)
        return;
    setvbuf(log_stream_, nullptr, _IOLBF, BUFSIZ); // whole lines reach the terminal
    for (int level = 0; level < 6; ++level) {
        saved_log_[level] = logfds[level];
        logfds[level] = log_stream_;
    }
}

void progress_display::give_log_back()
{
    if (!log_stream_)
        return;
    // The old streams go back before the close, so no log level is left pointing at a closed
    // stream.
    for (int level = 0; level < 6; ++level)
        logfds[level] = saved_log_[level];
    fclose(log_stream_);
    log_stream_ = nullptr;
}

std::string summary_line(const device_result &result, bool color)
{
    const std::string name = safe_text(device_description(result.listing));
    char words[1024];
    if (result.outcome == OUTCOME_UPGRADED)
        snprintf(words, sizeof words, "upgraded %s in %.1f s", version_change(result).c_str(),
                 result.seconds);
    else if (result.outcome == OUTCOME_FAILED)
        snprintf(words, sizeof words, "failed while %s: %s", upgrade_stage_name(result.stage),
                 result.reason.c_str());
    else
        snprintf(words, sizeof words, "%s: %s", outcome_name(result.outcome),
                 result.reason.c_str());
    // Made safe first and painted second, so the cleaning cannot touch the colour codes. Words
    // beyond the buffer were already cut off by snprintf.
    return name + ": " + painted_outcome(safe_text(words), color);
}

void print_summaries(FILE *out, const std::vector<device_result> &results, bool color)
{
    for (const device_result &result : results)
        fprintf(out, "%s\n", summary_line(result, color).c_str());
    fflush(out);
}
