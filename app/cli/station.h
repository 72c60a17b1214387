// The production station: every Pell x2 that is on the bus at start or plugged in later is
// upgraded once per plug-in, each in its own job, driven by hot-plug events. Ports are told apart
// by USB location: a device whose location cannot be told is not served.
#pragma once

#include "cli_image.h"
#include "station_record.h"
#include "upgrade/history.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

// What the station serves and how.
struct station_config {
    const image_info *image = nullptr;  // the image, read once
    std::vector<std::string> ports;     // only these USB locations; empty: any
    std::string serial_prefix;          // only serial numbers that start so; empty: any
    std::string expect_version;         // the version an upgrade must leave; empty: any
    int jobs = 32;                      // upgrades at once, at most
    double settle_seconds = 3; // a device back at its port this soon after its job is not new
    FILE *trace = nullptr;              // the devices' trace
    station_log *log = nullptr;         // null: no log
    const std::atomic<bool> *abort = nullptr; // raised: running upgrades stop (null: never)
    history_writer *history = nullptr;  // null: no history; written from the station's thread only
};

// The station's counts so far.
struct station_totals {
    int upgraded = 0;
    int failed = 0;
    int skipped = 0;
    int unplugged = 0;  // left before their jobs opened them
    int not_served = 0; // still waiting when the station stopped
    int in_progress = 0;
    bool log_refused = false; // the log could not take a record at least once
    double seconds = 0; // since the station started
};

// Finished devices per hour of the station's time so far.
double station_per_hour(const station_totals &totals);

// One port as the station shows it: the device there now or last, and how far its job got.
struct station_port {
    std::string location; // USB location
    std::string serial;
    bool running = false;
    upgrade_stage stage = UPGRADE_STAGE_STARTING;
    int percent = 0;
    std::string outcome; // the last job's end in words; empty while running or before any
};

// What the station shows, always on the station's own thread.
class station_view
{
  public:
    virtual ~station_view() = default;
    // A job started for the device at `port`.
    virtual void on_started(const station_port &port) = 0;
    // Its upgrade entered a new stage.
    virtual void on_stage(const station_port &port) = 0;
    // Its job ended as `record` says, and the record is in the log already.
    virtual void on_finished(const station_port &port, const station_record &record) = 0;
    // The log could not take a record: why. No new device is taken until it can.
    virtual void on_log_error(const std::string &reason) = 0;
    // The log took the held-back records: new devices are taken again.
    virtual void on_log_back() {}
    // The history could not keep a row: why; said once.
    virtual void on_history_error(const std::string &reason) { (void)reason; }
    // The station takes no new device from now on.
    virtual void on_stopping(int running) = 0;
    // Every port and the totals, after each change and, while jobs run, a few times a second
    // when `wants_ticks` says so.
    virtual void on_refresh(const std::vector<const station_port *> &ports,
                            const station_totals &totals) = 0;
    // Asks for on_refresh while jobs run even without news (progress bars).
    virtual bool wants_ticks() const = 0;
};

// Runs the station until `stop_fd` (a non-blocking descriptor) turns readable, then lets the
// running jobs end; the totals at the end. False with `reason` when hot-plug events are not to
// be had.
bool station_run(const station_config &config, station_view *view, int stop_fd,
                 station_totals *totals, std::string *reason);
