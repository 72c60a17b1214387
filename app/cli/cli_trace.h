// The -v trace as this program shows it: the core's log and the device trace on one stream,
// the text progress bar on a line of its own and hexadecimal values marked with 0x (the core
// tells them as values, and this program words those lines itself).
#pragma once

#include "support/thread_safety.h"
#include "support/trace_values.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

// Turns pieces of the raw trace into the text shown. Lines are kept apart per thread, so that
// parallel upgrades never share a line; a progress bar (a piece ended by "\r") is closed by a
// line end before any other line follows it.
class trace_filter
{
  public:
    // The text to show for the next `size` bytes that the calling thread wrote.
    std::string feed(const char *data, size_t size);
    // What is still held back (lines without their end), to show at the end.
    std::string finish();
    // A line end when a bar was shown last, so that other text starts on a line of its own.
    std::string close_bar();

  private:
    std::string take_segment(const std::string &segment, char end);

    std::map<std::thread::id, std::string> partial_;
    bool bar_open_ = false; // the last thing shown is a bar, with the cursor at its start
};

// The words of a core trace line with its hexadecimal values marked "0x" (the type, the
// release, the flash geometry, the identity looked for); a trace_words_hook.
bool marked_hex_words(const trace_values *values, char *text, size_t size);

// Where the trace goes while the program runs: with -v to `shown_on` through the filter, the
// log included, and with the hexadecimal lines worded by marked_hex_words; otherwise nowhere.
class trace_sink
{
  public:
    // `shown_on` null: the trace is dropped.
    explicit trace_sink(FILE *shown_on);
    ~trace_sink();
    trace_sink(const trace_sink &) = delete;
    trace_sink &operator=(const trace_sink &) = delete;

    // The stream to hand to the console and the upgrades.
    FILE *stream() const { return stream_ ? stream_ : stderr; }
    // Ends a progress bar left open by a carriage return before other text follows on the
    // stream that the trace is shown on.
    void end_line();
    // Runs `write` (a message on standard error) with the trace held back, after a bar left
    // open is ended: no bar is drawn onto the message's line.
    void between_lines(const std::function<void()> &write);

  private:
    static ssize_t write_piece(void *cookie, const char *data, size_t size);
    void show(const std::string &text) PELL_REQUIRES(mutex_);

    FILE *shown_on_;
    FILE *stream_ = nullptr;
    FILE *saved_log_[6] = {};
    pell_mutex mutex_; // the upgrade threads write the trace at once
    trace_filter filter_ PELL_GUARDED_BY(mutex_);
};
