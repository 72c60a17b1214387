// What the station keeps of one plug-in once its job ended: the record that the log, the JSON
// Lines output and the screen all show, and the log file that keeps it across a crash.
#pragma once

#include "upgrade/upgrade.h"

#include <string>

// How a station job ended.
enum station_outcome {
    STATION_UPGRADED,
    STATION_FAILED,
    STATION_SKIPPED,    // it ran the expected version already
    STATION_UNPLUGGED,  // it left before its job opened it: nothing was done to it
    STATION_NOT_SERVED, // it still waited for a job when the station stopped
};

// One finished plug-in.
struct station_record {
    std::string time;           // when the job ended, UTC, ISO 8601 ("2026-12-17T03:10:00Z")
    std::string location;       // empty: unknown
    std::string serial;         // empty: unknown
    std::string version_before; // empty: unknown
    std::string version_after;  // empty: unknown
    std::string image_sha256;
    station_outcome outcome = STATION_FAILED;
    upgrade_stage stage = UPGRADE_STAGE_STARTING; // how far the upgrade got
    std::string reason;                           // why it failed or was skipped
    std::string error;                            // the failure's stable name; empty: none
    upgrade_left_in left_in = UPGRADE_LEFT_UNKNOWN; // where the device was left
    upgrade_flash flash = {};                     // the flash geometry, once read
    double seconds = 0;
};

// "upgraded", "failed", "skipped", "unplugged" or "not served".
const char *station_outcome_name(station_outcome outcome);
// The record as one JSON object on one line, without the line end.
std::string station_record_json(const station_record &record);

// The --log file: opened to append, each record written whole by one write and flushed to disk
// before the call returns, so that a crash loses no finished record and splits none. A write
// that fails part-way is cut off again, so the file always ends with a whole line.
class station_log
{
  public:
    station_log() = default;
    ~station_log();
    station_log(const station_log &) = delete;
    station_log &operator=(const station_log &) = delete;

    // Opens (creates) `path` for appending; false with the reason when it cannot, or when it is
    // not a regular file (a FIFO, a folder, a device). Never blocks.
    bool open(const std::string &path, std::string *reason);
    // Appends the record's line and waits for the disk; false with the reason when it could not.
    bool append(const station_record &record, std::string *reason);
    // A file is open.
    bool is_open() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
