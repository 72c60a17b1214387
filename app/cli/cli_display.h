// What a person sees of running upgrades: on a terminal one line per device redrawn in place,
// elsewhere the stage changes as plain lines; then one summary line per device.
#pragma once

#include "cli_run.h"
#include "support/thread_safety.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum display_style {
    DISPLAY_TERMINAL, // progress lines redrawn in place
    DISPLAY_PLAIN,    // a line for each stage change
    DISPLAY_NONE,     // nothing while the upgrades run
};

class progress_display : public upgrade_observer
{
  public:
    // Lines on `out` for `devices`, log messages on `err`; `image_size` gives the rates.
    progress_display(FILE *out, FILE *err, display_style style,
                     const std::vector<dev_listing> &devices, uint64_t image_size);
    ~progress_display() override;
    progress_display(const progress_display &) = delete;
    progress_display &operator=(const progress_display &) = delete;

    // The terminal behind `out` is descriptor `fd`: lines are cut to its width, and with fewer
    // rows than devices plain lines are written instead. Read now and on every SIGWINCH.
    void set_terminal(int fd);
    // Shows the outcome on each finished line in its colour.
    void set_outcome_colors(bool on);
    // Draws the first lines; on a terminal, log messages are shown above them from now on.
    void begin();
    // Gives the log its streams back and clears the lines, for the summary to take their place.
    void end();
    // Clears the lines and shows nothing more, from any thread: the program ends at once.
    void abandon();

    // The upgrades' news, on their threads: each updates the device's line as the style asks.
    void on_stage(size_t index, upgrade_stage stage) override;
    void on_progress(size_t index, int percent) override;
    void on_finished(size_t index, const device_result &result) override;

  private:
    using clock = std::chrono::steady_clock;

    struct row {
        std::string name;
        upgrade_stage stage = UPGRADE_STAGE_STARTING;
        int percent = 0;
        bool writing = false; // the write phase began: rate and time left mean something
        clock::time_point writing_since;
        double bytes_per_s = 0;
        double seconds_left = 0;
        const char *finished = nullptr; // the outcome, once known
    };

    std::string line_of(const row &r) const;
    std::string shown_line(const row &r, size_t width) const;
    void read_terminal_size() PELL_REQUIRES(mutex_);
    bool block_fits() const PELL_REQUIRES(mutex_);
    void redraw_locked() PELL_REQUIRES(mutex_);
    void erase_locked() PELL_REQUIRES(mutex_);
    void write_log_text(const char *data, size_t size);
    static ssize_t log_write(void *cookie, const char *data, size_t size);
    void route_log_here();
    void give_log_back();

    // Set before begin(), read-only while the upgrades run.
    FILE *out_;
    FILE *err_;
    uint64_t image_size_;
    int terminal_fd_ = -1;
    bool colors_ = false;

    // The upgrade threads report into these, the log writes through them.
    pell_mutex mutex_;
    display_style style_ PELL_GUARDED_BY(mutex_);
    std::vector<row> rows_ PELL_GUARDED_BY(mutex_);
    bool drawn_ PELL_GUARDED_BY(mutex_) = false;
    clock::time_point last_draw_ PELL_GUARDED_BY(mutex_);
    size_t columns_ PELL_GUARDED_BY(mutex_) = 0;       // 0: unknown, lines are not cut
    size_t terminal_rows_ PELL_GUARDED_BY(mutex_) = 0; // 0: unknown

    // Only the thread that calls begin() and end() touches these; no upgrade runs outside them.
    FILE *log_stream_ = nullptr;
    FILE *saved_log_[6] = {};
};

// One line for a person on how the upgrade of a device ended, its outcome in colour if `color`.
std::string summary_line(const device_result &result, bool color = false);
// Writes the summary line of every result to `out`.
void print_summaries(FILE *out, const std::vector<device_result> &results, bool color = false);
