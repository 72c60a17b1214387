#include "upgrade/history.h"
#include "upgrade/upgrade.h"
#include "support/thread_safety.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The first version: every column but `error`, which the second adds.
const char *const schema_v1 =
    "CREATE TABLE IF NOT EXISTS upgrades ("
    " id INTEGER PRIMARY KEY, started TEXT NOT NULL, ended TEXT, program TEXT, host TEXT,"
    " location TEXT, serial TEXT, version_before TEXT, version_after TEXT, image_path TEXT,"
    " image_sha256 TEXT, image_size INTEGER, outcome TEXT NOT NULL, reason TEXT, stage TEXT,"
    " left_in TEXT, seconds REAL, flash_total INTEGER, flash_app INTEGER,"
    " flash_page_size INTEGER, flash_sector_size INTEGER);"
    "CREATE INDEX IF NOT EXISTS upgrades_serial ON upgrades(serial, id);"
    "CREATE INDEX IF NOT EXISTS upgrades_location ON upgrades(location, id);"
    "PRAGMA user_version = 1;";

const char *const schema_v2 = "ALTER TABLE upgrades ADD COLUMN error TEXT;"
                              "PRAGMA user_version = 2;";

// Column order of every insert, update and select below.
const char *const columns =
    "started, ended, program, host, location, serial, version_before, version_after, "
    "image_path, image_sha256, image_size, outcome, error, reason, stage, left_in, seconds, "
    "flash_total, flash_app, flash_page_size, flash_sector_size";
constexpr int column_count = 21;

// A prepared statement, finalised with the object.
class statement
{
  public:
    statement(sqlite3 *db, const std::string &sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    sqlite3_stmt *get() const { return stmt_; }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

void bind_text(sqlite3_stmt *stmt, int index, const std::string &text)
{
    if (text.empty())
        sqlite3_bind_null(stmt, index);
    else
        sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

void bind_number(sqlite3_stmt *stmt, int index, int64_t value)
{
    if (value < 0)
        sqlite3_bind_null(stmt, index);
    else
        sqlite3_bind_int64(stmt, index, value);
}

// Binds the row's columns in `columns` order from `first` on.
void bind_row(sqlite3_stmt *stmt, const history_row &row, int first)
{
    const std::string *texts[] = {&row.started,        &row.ended,         &row.program,
                                  &row.host,           &row.location,      &row.serial,
                                  &row.version_before, &row.version_after, &row.image_path,
                                  &row.image_sha256};
    int index = first;
    for (const std::string *text : texts)
        bind_text(stmt, index++, *text);
    bind_number(stmt, index++, row.image_size);
    for (const std::string *text : {&row.outcome, &row.error, &row.reason, &row.stage, &row.left_in})
        bind_text(stmt, index++, *text);
    if (row.seconds < 0)
        sqlite3_bind_null(stmt, index++);
    else
        sqlite3_bind_double(stmt, index++, row.seconds);
    for (int64_t value : {row.flash_total, row.flash_app, row.flash_page_size, row.flash_sector_size})
        bind_number(stmt, index++, value);
}

std::string column_text(sqlite3_stmt *stmt, int index)
{
    const unsigned char *text = sqlite3_column_text(stmt, index);
    return text ? std::string(reinterpret_cast<const char *>(text),
                              size_t(sqlite3_column_bytes(stmt, index)))
                : std::string();
}

int64_t column_number(sqlite3_stmt *stmt, int index)
{
    return sqlite3_column_type(stmt, index) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, index);
}

// The row of a select of "id, <columns>".
history_row read_row(sqlite3_stmt *stmt)
{
    history_row row;
    row.id = sqlite3_column_int64(stmt, 0);
    std::string *texts[] = {&row.started,        &row.ended,         &row.program,
                            &row.host,           &row.location,      &row.serial,
                            &row.version_before, &row.version_after, &row.image_path,
                            &row.image_sha256};
    int index = 1;
    for (std::string *text : texts)
        *text = column_text(stmt, index++);
    row.image_size = column_number(stmt, index++);
    for (std::string *text : {&row.outcome, &row.error, &row.reason, &row.stage, &row.left_in})
        *text = column_text(stmt, index++);
    row.seconds = sqlite3_column_type(stmt, index) == SQLITE_NULL
                      ? -1
                      : sqlite3_column_double(stmt, index);
    ++index;
    for (int64_t *value : {&row.flash_total, &row.flash_app, &row.flash_page_size,
                           &row.flash_sector_size})
        *value = column_number(stmt, index++);
    return row;
}

std::string words_of(sqlite3 *db)
{
    return sqlite3_errmsg(db);
}

// Why a file that SQLite could not open cannot be: its own words hide the system's, and its
// last system error is that of a read-only retry.
std::string cannot_open_words(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        return "unable to open database file";
    }
    return strerror(errno);
}

bool is_damage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool exec(sqlite3 *db, const char *sql, std::string *reason, int *code = nullptr)
{
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code)
        *code = result;
    if (result != SQLITE_OK)
        *reason = words_of(db);
    return result == SQLITE_OK;
}

int user_version(sqlite3 *db, int *code)
{
    statement stmt(db, "PRAGMA user_version");
    *code = stmt.get() ? sqlite3_step(stmt.get()) : sqlite3_errcode(db);
    if (*code != SQLITE_ROW)
        return -1;
    *code = SQLITE_OK;
    return sqlite3_column_int(stmt.get(), 0);
}

// Brings the schema to this program's version, one step at a time, in one transaction so that
// two programs starting together do not both upgrade it. A current schema needs no write lock.
bool migrate(sqlite3 *db, std::string *reason, int *code)
{
    const int found = user_version(db, code);
    if (found < 0)
        *reason = words_of(db);
    if (found < 0 || found >= HISTORY_SCHEMA_VERSION)
        return found >= 0;
    if (!exec(db, "BEGIN IMMEDIATE", reason, code))
        return false;
    const int version = user_version(db, code);
    bool ok = version >= 0;
    if (ok && version < 1)
        ok = exec(db, schema_v1, reason, code);
    if (ok && version < 2)
        ok = exec(db, schema_v2, reason, code);
    if (version < 0)
        *reason = words_of(db);
    if (!ok) {
        std::string ignored;
        exec(db, "ROLLBACK", &ignored);
        return false;
    }
    return exec(db, "COMMIT", reason, code);
}

// Opens `path` and readies it; SQLITE_OK or the failing code with `reason`.
int open_database(const std::string &path, int busy_ms, sqlite3 **out, std::string *reason)
{
    sqlite3 *db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                   SQLITE_OPEN_FULLMUTEX,
                               nullptr);
    if (code == SQLITE_OK) {
        // Real time, whatever the thread's clock: the writer it waits for is another program.
        sqlite3_busy_timeout(db, busy_ms);
        // WAL: readers never wait for a writer, and writers wait for each other briefly.
        if (exec(db, "PRAGMA journal_mode=WAL", reason, &code) &&
            exec(db, "PRAGMA synchronous=NORMAL", reason, &code))
            migrate(db, reason, &code);
    } else {
        *reason = db ? words_of(db) : "out of memory";
    }
    if (code != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    *out = db;
    return code;
}

std::string stamp_for_file_name(void)
{
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Moves a damaged history and its WAL files aside; the new name, or empty with `reason`.
std::string move_aside(const std::string &path, std::string *reason)
{
    const std::string aside = path + ".corrupt-" + stamp_for_file_name();
    if (rename(path.c_str(), aside.c_str()) != 0) {
        *reason = std::string("it cannot be moved aside: ") + strerror(errno);
        return std::string();
    }
    for (const char *suffix : {"-wal", "-shm"})
        rename((path + suffix).c_str(), (aside + suffix).c_str());
    return aside;
}

// Makes `folder` and its parents; true when it exists afterwards.
bool make_folders(const std::string &folder)
{
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
        mkdir(folder.substr(0, slash).c_str(), 0755);
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string iso_time(time_t when)
{
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A row written whole at its end, whose opening was lost: its start is its length before now.
void date_start(history_row *row)
{
    if (!row->started.empty())
        return;
    const time_t now = time(nullptr);
    row->started = iso_time(row->seconds > 0 ? now - time_t(row->seconds + 0.5) : now);
}

} // namespace

history_store::~history_store()
{
    sqlite3_close_v2(db_);
}

std::unique_ptr<history_store> history_store::open(const std::string &path, int busy_ms,
                                                   std::string *reason, std::string *notice)
{
    const std::string folder = folder_of(path);
    if (!folder.empty())
        make_folders(folder);
    sqlite3 *db = nullptr;
    const int code = open_database(path, busy_ms, &db, reason);
    if (code == SQLITE_OK)
        return std::unique_ptr<history_store>(new history_store(db));
    if ((code & 0xff) == SQLITE_CANTOPEN)
        *reason = cannot_open_words(path);
    if (!is_damage(code))
        return nullptr;
    const std::string damage = *reason;
    const std::string aside = move_aside(path, reason);
    if (aside.empty() || open_database(path, busy_ms, &db, reason) != SQLITE_OK)
        return nullptr;
    *notice = path + " was damaged (" + damage + "): kept as " + aside + ", a new one started";
    return std::unique_ptr<history_store>(new history_store(db));
}

int64_t history_store::begin(const history_row &row, std::string *reason)
{
    statement stmt(db_, std::string("INSERT INTO upgrades (") + columns +
                            ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!stmt.get()) {
        *reason = words_of(db_);
        return -1;
    }
    bind_row(stmt.get(), row, 1);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        *reason = words_of(db_);
        return -1;
    }
    return sqlite3_last_insert_rowid(db_);
}

bool history_store::complete(const history_row &row, std::string *reason)
{
    // A completion that does not know the start keeps the one its row was opened with.
    std::string sql = "UPDATE upgrades SET (";
    sql += columns;
    sql += ") = (COALESCE(?, started),?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) WHERE id = ?";
    statement stmt(db_, sql);
    if (!stmt.get()) {
        *reason = words_of(db_);
        return false;
    }
    bind_row(stmt.get(), row, 1);
    sqlite3_bind_int64(stmt.get(), column_count + 1, row.id);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        *reason = words_of(db_);
        return false;
    }
    if (sqlite3_changes(db_) == 0) {
        *reason = "its row is gone";
        return false;
    }
    return true;
}

// The outcomes that are not failures: done, nothing to do, or the device never reached.
const char *const not_failures[] = {"upgraded", "current", "skipped", "unplugged", "not served"};
const char *const not_failures_sql =
    "('upgraded', 'current', 'skipped', 'unplugged', 'not served')";

bool history_store::query(const history_filter &filter, std::vector<history_row> *rows,
                          std::string *reason)
{
    std::string sql = std::string("SELECT id, ") + columns + " FROM upgrades WHERE 1";
    if (!filter.serial.empty())
        sql += " AND serial = ?1";
    if (!filter.location.empty())
        sql += " AND location = ?2";
    if (filter.failed_only)
        sql += " AND outcome NOT IN " + std::string(not_failures_sql);
    if (!filter.since.empty())
        sql += " AND started >= ?3";
    if (!filter.outcome.empty())
        sql += " AND outcome = ?5";
    // Ids grow with the start of each attempt: the newest first without a sort.
    sql += " ORDER BY id DESC LIMIT ?4";
    statement stmt(db_, sql);
    if (!stmt.get()) {
        *reason = words_of(db_);
        return false;
    }
    bind_text(stmt.get(), 1, filter.serial);
    bind_text(stmt.get(), 2, filter.location);
    bind_text(stmt.get(), 3, filter.since);
    sqlite3_bind_int64(stmt.get(), 4, filter.limit < 0 ? -1 : filter.limit);
    bind_text(stmt.get(), 5, filter.outcome);
    int code;
    while ((code = sqlite3_step(stmt.get())) == SQLITE_ROW)
        rows->push_back(read_row(stmt.get()));
    if (code != SQLITE_DONE)
        *reason = words_of(db_);
    return code == SQLITE_DONE;
}

std::string history_default_path(void)
{
    if (geteuid() == 0)
        return "/var/lib/pell-x2/history.sqlite";
    const char *state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') // relative ones are to be ignored
        return std::string(state) + "/pell-x2/history.sqlite";
    const char *home = getenv("HOME");
    if (!home || !home[0])
        return std::string();
    return std::string(home) + "/.local/state/pell-x2/history.sqlite";
}

std::string history_choose_path(const std::string &option)
{
    if (!option.empty())
        return option;
    const char *chosen = getenv("PELL_X2_HISTORY");
    if (chosen && chosen[0])
        return chosen;
    return history_default_path();
}

std::string history_time_now(void)
{
    return iso_time(time(nullptr));
}

std::string history_host_name(void)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

void history_set_flash(history_row *row, const upgrade_flash &flash)
{
    if (!flash.known)
        return;
    row->flash_total = flash.total;
    row->flash_app = flash.app;
    row->flash_page_size = flash.page_size;
    row->flash_sector_size = flash.sector_size;
}

bool history_outcome_failed(const std::string &outcome)
{
    for (const char *fine : not_failures)
        if (outcome == fine)
            return false;
    return true;
}

namespace
{
std::atomic<int> writer_busy_ms{HISTORY_BUSY_MS};
} // namespace

int history_writer_busy_ms(void)
{
    return writer_busy_ms.load();
}

void history_set_writer_busy_ms(int busy_ms)
{
    writer_busy_ms.store(busy_ms > 0 ? busy_ms : HISTORY_BUSY_MS);
}

struct history_writer::state {
    // Set by the constructor, read-only afterwards.
    std::string path;
    std::string program;
    std::string host;

    pell_mutex mutex; // the jobs of one program write at once
    std::unique_ptr<history_store> store PELL_GUARDED_BY(mutex);
    std::string fault PELL_GUARDED_BY(mutex); // why the first lost row was lost; said once
    bool fault_taken PELL_GUARDED_BY(mutex) = false;
    bool lost PELL_GUARDED_BY(mutex) = false;
    std::string notice PELL_GUARDED_BY(mutex);

    // The store, opened on first use; an open that failed is tried again on the next write,
    // since a lock or a full disk may be gone by then. Null when there is none.
    history_store *store_now(std::string *reason) PELL_REQUIRES(mutex)
    {
        if (!store) {
            std::string found;
            store = history_store::open(path, history_writer_busy_ms(), reason, &found);
            if (!found.empty())
                notice = found;
        }
        return store.get();
    }

    // A file found damaged while in use is moved aside and a new one started; false when it
    // cannot be.
    bool start_again(const std::string &damage, std::string *reason) PELL_REQUIRES(mutex)
    {
        store.reset();
        const std::string aside = move_aside(path, reason);
        if (aside.empty())
            return false;
        notice = path + " was damaged (" + damage + "): kept as " + aside + ", a new one started";
        return true;
    }

    // Writes `row`: its completion, or (id 0) the whole row; false with `reason`.
    bool write(history_row *row, bool whole, std::string *reason) PELL_REQUIRES(mutex)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            history_store *db = store_now(reason);
            if (!db)
                return false;
            if (whole ? (row->id = db->begin(*row, reason)) >= 0 : db->complete(*row, reason))
                return true;
            if (!is_damage(sqlite3_extended_errcode(db->connection())) ||
                !start_again(*reason, reason))
                return false;
            whole = true; // the whole row, into the new file
            date_start(row);
        }
        return false;
    }

    void record_loss(const std::string &reason) PELL_REQUIRES(mutex)
    {
        lost = true;
        if (fault.empty())
            fault = path + ": " + reason;
    }
};

history_writer::history_writer(std::string path, std::string program) : state_(new state)
{
    state_->path = std::move(path);
    state_->program = std::move(program);
    state_->host = history_host_name();
}

history_writer::~history_writer() = default;

int64_t history_writer::begin(history_row row)
{
    pell_lock lock(state_->mutex);
    if (state_->path.empty())
        return -1;
    if (row.started.empty())
        row.started = history_time_now();
    row.program = state_->program;
    row.host = state_->host;
    row.outcome = "interrupted";
    row.ended.clear();
    // An attempt just begun has not failed: a crash leaves it "interrupted", with no cause
    // that the caller's row may carry by default.
    row.error.clear();
    row.reason.clear();
    std::string reason;
    // A row that cannot be opened now may still be written whole at the end.
    return state_->write(&row, true, &reason) ? row.id : -1;
}

void history_writer::complete(int64_t id, history_row row)
{
    pell_lock lock(state_->mutex);
    if (state_->path.empty())
        return;
    if (row.ended.empty())
        row.ended = history_time_now();
    if (id < 0)
        date_start(&row);
    row.program = state_->program;
    row.host = state_->host;
    row.id = id;
    std::string reason;
    if (!state_->write(&row, id < 0, &reason))
        state_->record_loss(reason);
}

std::string history_writer::take_fault()
{
    pell_lock lock(state_->mutex);
    if (state_->fault_taken || state_->fault.empty())
        return std::string();
    state_->fault_taken = true;
    return state_->fault;
}

bool history_writer::lost() const
{
    pell_lock lock(state_->mutex);
    return state_->lost;
}

std::string history_writer::take_notice()
{
    pell_lock lock(state_->mutex);
    std::string notice;
    notice.swap(state_->notice);
    return notice;
}

bool history_writer::last_upgrade(const std::string &serial, const std::string &location,
                                  history_row *row)
{
    pell_lock lock(state_->mutex);
    if (state_->path.empty() || (serial.empty() && location.empty()))
        return false;
    std::string reason;
    history_store *db = state_->store_now(&reason);
    if (!db)
        return false;
    history_filter filter;
    // A serial follows the device from port to port; a location is all a device without one has.
    (serial.empty() ? filter.location : filter.serial) = serial.empty() ? location : serial;
    filter.outcome = "upgraded";
    filter.limit = 1;
    std::vector<history_row> rows;
    if (!db->query(filter, &rows, &reason) || rows.empty())
        return false;
    *row = rows.front();
    return true;
}
