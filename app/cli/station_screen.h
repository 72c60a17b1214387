// What a person or a script sees of a station: on a terminal a row per port and a totals line,
// redrawn in place and cut to the terminal's width; elsewhere one line per event; with --json one
// JSON object per finished device.
#pragma once

#include "station.h"

#include <cstdio>
#include <string>
#include <vector>

enum station_style {
    STATION_TERMINAL, // rows redrawn in place
    STATION_PLAIN,    // one line per event
    STATION_JSON,     // JSON Lines: one object per finished device
};

class station_screen final : public station_view
{
  public:
    // Writes to `out` in `style`; messages go to `err`.
    station_screen(FILE *out, FILE *err, station_style style);
    // Shows each outcome in its colour.
    void set_outcome_colors(bool on) { colors_ = on; }

    void on_started(const station_port &port) override;
    void on_stage(const station_port &port) override;
    void on_finished(const station_port &port, const station_record &record) override;
    void on_log_error(const std::string &reason) override;
    void on_log_back() override;
    void on_history_error(const std::string &reason) override;
    void on_stopping(int running) override;
    void on_refresh(const std::vector<const station_port *> &ports,
                    const station_totals &totals) override;
    bool wants_ticks() const override { return style_ == STATION_TERMINAL; }

    // Writes the totals line for the end of the run and under it every device that failed (to
    // `err` with --json).
    void print_totals(const station_totals &totals);

  private:
    void event_line(const station_port &port, const std::string &what);
    std::string failure_lines(int width) const;
    void erase_rows();

    FILE *out_;
    FILE *err_;
    station_style style_;
    int drawn_rows_ = 0;
    bool colors_ = false;
    // The shift's failures, kept until the station ends: a port that serves the next device
    // no longer shows the last one's.
    std::vector<station_record> failures_;
};

// "upgraded 3, failed 1, skipped 0, in progress 2, 412 devices per hour"; unplugged and not
// served devices are counted before "in progress" when there are any.
std::string station_totals_line(const station_totals &totals);
// One terminal row of a port: location, serial, stage, percent, outcome.
std::string station_row(const station_port &port);
// "failed 1-4.2 PX2-0003: <reason>": a device that failed, made safe.
std::string station_failure_line(const station_record &record);
// The row made safe and cut to `width` columns, its outcome in colour when `color`.
std::string shown_station_row(const station_port &port, int width, bool color);
// `text` with control characters and broken UTF-8 made visible, cut to `width` columns.
std::string fit_to_width(const std::string &text, int width);
