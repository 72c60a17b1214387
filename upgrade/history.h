// The upgrade history: one SQLite row per upgrade attempt by any of the programs, opened when
// the attempt starts (outcome "interrupted" until it ends) and completed when it ends. Several
// programs write one file at once (WAL, a busy time-out); a history that cannot be written
// never changes an upgrade: its writer says why once and the upgrade goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct upgrade_flash;

struct sqlite3;

// One upgrade attempt. Empty texts are unknown (stored as NULL); -1 is an unknown number.
struct history_row {
    int64_t id = 0;
    std::string started;        // UTC, ISO 8601 ("2026-12-17T10:31:02Z")
    std::string ended;          // empty while it runs (or when it never ended)
    std::string program;        // "pell-x2-upgrade", "pell-x2-upgrade station", "pell-x2-upgrader"
    std::string host;
    std::string location;       // USB location
    std::string serial;
    std::string version_before;
    std::string version_after;
    std::string image_path;
    std::string image_sha256;
    int64_t image_size = -1;
    std::string outcome = "interrupted"; // "upgraded", "failed", "current", "skipped", ...
    std::string error;          // the stable name of the failure ("timeout"); empty: none
    std::string reason;         // the failure in words
    std::string stage;          // how far it got
    std::string left_in;        // "application", "bootloader", "unknown"
    double seconds = -1;
    int64_t flash_total = -1;   // the flash geometry, when it was read
    int64_t flash_app = -1;
    int64_t flash_page_size = -1;
    int64_t flash_sector_size = -1;
};

// What `history` asks for; empty or negative fields do not filter.
struct history_filter {
    std::string serial;
    std::string location;
    bool failed_only = false; // outcomes other than "upgraded", "current" and "skipped"
    std::string since;        // rows started at or after this (ISO 8601 text, a prefix will do)
    std::string outcome;      // only this outcome
    int limit = -1;
};

// The schema version this program writes (PRAGMA user_version).
constexpr int HISTORY_SCHEMA_VERSION = 2;
// How long a write waits for another writer by default.
constexpr int HISTORY_BUSY_MS = 5000;
// How long a history_writer opened from now on waits for another writer: HISTORY_BUSY_MS unless
// a test set another span.
int history_writer_busy_ms(void);
// Sets that span, for the tests that keep a history locked past it; 0 or less: HISTORY_BUSY_MS.
void history_set_writer_busy_ms(int busy_ms);

// An open history file; closed with the object.
class history_store
{
  public:
    ~history_store();
    history_store(const history_store &) = delete;
    history_store &operator=(const history_store &) = delete;

    // Opens (creates, upgrades) the history at `path`. A file that is not a database, or a
    // corrupt one, is moved aside with the time in its name and a new one started: `notice` then
    // says so. Null with `reason` when no history can be had.
    static std::unique_ptr<history_store> open(const std::string &path, int busy_ms,
                                               std::string *reason, std::string *notice);
    // Inserts `row` as it is (its outcome "interrupted" until completed); its id, or -1 with
    // `reason`.
    int64_t begin(const history_row &row, std::string *reason);
    // Writes the end of the attempt `row.id` began; false with `reason`.
    bool complete(const history_row &row, std::string *reason);
    // The rows that match, newest first; false with `reason`.
    bool query(const history_filter &filter, std::vector<history_row> *rows, std::string *reason);
    // The connection, for the tests and the benchmarks.
    sqlite3 *connection() const { return db_; }

  private:
    explicit history_store(sqlite3 *db) : db_(db) {}
    sqlite3 *db_;
};

// Where the history lives when nothing else is chosen: /var/lib/pell-x2/history.sqlite for root,
// else $XDG_STATE_HOME/pell-x2/history.sqlite (default ~/.local/state/...). Empty when no home.
std::string history_default_path(void);
// The history chosen by an explicit `option` (may be empty), else PELL_X2_HISTORY, else the
// default.
std::string history_choose_path(const std::string &option);
// Now, UTC, ISO 8601 to the second.
std::string history_time_now(void);
// This computer's name.
std::string history_host_name(void);
// True for outcomes that count as a failure for --failed.
bool history_outcome_failed(const std::string &outcome);
// Puts the flash geometry into `row`, when the upgrade read it.
void history_set_flash(history_row *row, const upgrade_flash &flash);

// The history as one program writes it: opened on first use, every fault said once. Safe to
// use from several threads (the connection is serialised).
class history_writer
{
  public:
    // `path` empty: no history (--no-history).
    history_writer(std::string path, std::string program);
    ~history_writer();
    history_writer(const history_writer &) = delete;
    history_writer &operator=(const history_writer &) = delete;

    // Opens the attempt's row, stamping its start, program and host; its id, or -1 when the
    // history is off or failed.
    int64_t begin(history_row row);
    // Completes the attempt begun as `id` (-1: begins and completes it in one go).
    void complete(int64_t id, history_row row);
    // The first fault's words (empty: none); taken once, so it is said once.
    std::string take_fault();
    // A row could not be kept (since the start).
    bool lost() const;
    // A notice that needs saying (a corrupt file moved aside); taken once.
    std::string take_notice();
    // The last successful upgrade of the device with `serial` (else at `location`); false when
    // there is none or no history to ask.
    bool last_upgrade(const std::string &serial, const std::string &location, history_row *row);

  private:
    struct state;
    std::unique_ptr<state> state_;
};
