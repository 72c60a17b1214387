// The upgrade history's store: the schema's upgrade from its first version, several processes
// writing at once, the rows read back by filter, and the location rules.
#include "upgrade/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A folder of the test's own, removed with everything in it.
class TempFolder
{
  public:
    TempFolder()
    {
        // mkdtemp writes the name it made over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/pell-history-XXXXXX";
        path_ = mkdtemp(name);
    }
    // A test declares its folder first, so the stores and writers declared after it are destroyed
    // before their files are deleted.
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Gives the first column of the first row, or -1 when there is none. A statement that fails to
// prepare stays null: stepping it then yields no row, and finalizing null does nothing.
int pragma_value(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
}

history_row finished_row(const std::string &serial, const std::string &outcome)
{
    history_row row;
    row.started = "2026-12-17T10:31:00Z";
    row.ended = "2026-12-17T10:31:05Z";
    row.serial = serial;
    row.location = "1-1";
    row.outcome = outcome;
    return row;
}

// A history as the first version of the schema wrote it, with one row.
void write_first_version(const std::string &path)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Written as plain SQL and not through the store, so that this schema stays at version 1
    // however the store's own changes. It has no error column, and the columns the INSERT leaves
    // out are NULL.
    const char *sql =
        "CREATE TABLE upgrades (id INTEGER PRIMARY KEY, started TEXT NOT NULL, ended TEXT,"
        " program TEXT, host TEXT, location TEXT, serial TEXT, version_before TEXT,"
        " version_after TEXT, image_path TEXT, image_sha256 TEXT, image_size INTEGER,"
        " outcome TEXT NOT NULL, reason TEXT, stage TEXT, left_in TEXT, seconds REAL,"
        " flash_total INTEGER, flash_app INTEGER, flash_page_size INTEGER,"
        " flash_sector_size INTEGER);"
        "INSERT INTO upgrades (started, serial, version_before, version_after, outcome, reason)"
        " VALUES ('2026-01-02T03:04:05Z', 'PX2-OLD', '0.9.0', '1.0.0', 'failed', 'verify');"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(HistorySchema, FirstVersionIsUpgradedInPlaceKeepingItsRows)
{
    TempFolder folder;
    const std::string path = folder.path() + "/history.sqlite";
    write_first_version(path);
    std::string reason, notice;
    auto store = history_store::open(path, 1000, &reason, &notice);
    ASSERT_TRUE(store) << reason;
    // An upgrade in place is expected to pass without a notice to the user.
    EXPECT_EQ(notice, "");
    EXPECT_EQ(pragma_value(store->connection(), "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);

    history_row added = finished_row("PX2-NEW", "failed");
    added.error = "timeout"; // the column the second version adds
    ASSERT_GE(store->begin(added, &reason), 0) << reason;
    std::vector<history_row> rows;
    ASSERT_TRUE(store->query(history_filter{}, &rows, &reason)) << reason;
    ASSERT_EQ(rows.size(), 2u);
    // Newest first: the added row starts in December 2026, the old one in January.
    EXPECT_EQ(rows[0].serial, "PX2-NEW");
    EXPECT_EQ(rows[0].error, "timeout");
    EXPECT_EQ(rows[1].serial, "PX2-OLD");
    EXPECT_EQ(rows[1].version_before, "0.9.0");
    EXPECT_EQ(rows[1].reason, "verify");
    // The old row never had a value for the added column; it must read back as an empty string.
    EXPECT_EQ(rows[1].error, "");
}

TEST(HistorySchema, ANewFileIsInWalModeAtTheCurrentVersion)
{
    TempFolder folder;
    // Neither subfolder exists in the fresh folder, so opening the store has to create both.
    const std::string path = folder.path() + "/deeper/still/history.sqlite";
    std::string reason, notice;
    auto store = history_store::open(path, 1000, &reason, &notice);
    ASSERT_TRUE(store) << reason;
    EXPECT_EQ(pragma_value(store->connection(), "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(store->connection(), "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and is gone once that is finalized, so it is compared
    // first.
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
}

// A row begun and never completed stays "interrupted"; a completed one has every column.
TEST(HistoryWriter, RowIsInterruptedUntilCompleted)
{
    TempFolder folder;
    const std::string path = folder.path() + "/history.sqlite";
    history_writer writer(path, "pell-x2-upgrade");
    history_row row = finished_row("PX2-0001", "ignored until the end");
    row.error = "no_device"; // what a front end's row of a result not yet known may say
    row.reason = "ignored until the end";
    // Begun and then left alone, as by a program that died in mid-upgrade. The same row is begun
    // again below and completed, so the two differ only by that completion.
    const int64_t crashed = writer.begin(row);
    const int64_t finished = writer.begin(row);
    // Strictly greater, so two begins that both returned the same failure value would stop the
    // test here.
    ASSERT_GT(finished, crashed);
    row.outcome = "upgraded";
    row.started.clear(); // the end does not know the start: the row keeps it
    row.version_after = "2.0.0";
    row.flash_total = 65536;
    row.seconds = 4.5;
    writer.complete(finished, row);
    EXPECT_FALSE(writer.lost());

    std::string reason, notice;
    // Read back through a store opened separately, so the checks see what reached the file.
    auto store = history_store::open(path, 1000, &reason, &notice);
    std::vector<history_row> rows;
    ASSERT_TRUE(store->query(history_filter{}, &rows, &reason));
    ASSERT_EQ(rows.size(), 2u);
    // Both rows carry the same start time, so this order also requires that of two equal starts
    // the one begun later comes first.
    EXPECT_EQ(rows[0].outcome, "upgraded");
    EXPECT_EQ(rows[0].version_after, "2.0.0");
    EXPECT_EQ(rows[0].flash_total, 65536);
    EXPECT_DOUBLE_EQ(rows[0].seconds, 4.5);
    EXPECT_EQ(rows[0].program, "pell-x2-upgrade");
    EXPECT_EQ(rows[0].started, "2026-12-17T10:31:00Z");
    EXPECT_FALSE(rows[0].ended.empty());
    // The writer's begin must not store the outcome, end, error or reason it was handed: the row
    // had all four filled in. The store's own begin, used in the other tests, keeps what it is
    // given.
    EXPECT_EQ(rows[1].outcome, "interrupted");
    EXPECT_EQ(rows[1].ended, "");
    EXPECT_EQ(rows[1].error, "");
    EXPECT_EQ(rows[1].reason, "");
}

struct FilterCase {
    const char *name;
    history_filter filter;
    std::vector<std::string> serials; // expected, newest first
};

// GoogleTest finds this by the argument's type, so it has to stay in FilterCase's namespace;
// without it a failure would print the case as raw bytes.
void PrintTo(const FilterCase &c, std::ostream *out)
{
    *out << c.name;
}

class HistoryFilter : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P(HistoryFilter, AnswersNewestFirst)
{
    TempFolder folder;
    std::string reason, notice;
    auto store = history_store::open(folder.path() + "/h.sqlite", 1000, &reason, &notice);
    ASSERT_TRUE(store);
    struct {
        const char *serial, *location, *started, *outcome;
    } rows[] = {
        {"A", "1-1", "2026-12-15T08:00:00Z", "upgraded"},
        {"B", "1-2", "2026-12-16T08:00:00Z", "failed"},
        {"A", "1-2", "2026-12-16T09:00:00Z", "current"},
        {"C", "1-1", "2026-12-17T08:00:00Z", "interrupted"},
        {"A", "1-1", "2026-12-17T09:00:00Z", "failed"},
    };
    // The rows go in oldest first, so the expected answers run against the order of insertion.
    for (const auto &r : rows) {
        history_row row = finished_row(r.serial, r.outcome);
        row.location = r.location;
        row.started = r.started;
        ASSERT_GE(store->begin(row, &reason), 0) << reason;
    }
    std::vector<history_row> found;
    ASSERT_TRUE(store->query(GetParam().filter, &found, &reason)) << reason;
    std::vector<std::string> serials;
    // Serial A has three rows, so each is told apart by day and hour: skipping the 8 characters of
    // "2026-12-" and taking 5 turns "2026-12-17T09:00:00Z" into "17T09", and the row into
    // "A@17T09".
    for (const history_row &row : found)
        serials.push_back(row.serial + "@" + row.started.substr(8, 5));
    EXPECT_EQ(serials, GetParam().serials);
}

// An empty string, false or a limit of -1 leaves that condition out; the case "All" sets none and
// expects all five rows.
history_filter filter_of(std::string serial, std::string location, bool failed, std::string since,
                         int limit)
{
    history_filter filter;
    filter.serial = serial;
    filter.location = location;
    filter.failed_only = failed;
    filter.since = since;
    filter.limit = limit;
    return filter;
}

// A since value may be cut short: "2026-12-16" takes in that whole day, while "2026-12-16T08:30"
// drops B at 08:00 and keeps A at 09:00. In "Together", A has two rows at 1-1, but the one of the
// 15th was upgraded, which leaves A@17T09. The case names become test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryFilter,
    ::testing::Values(
        FilterCase{"All", filter_of("", "", false, "", -1),
                   {"A@17T09", "C@17T08", "A@16T09", "B@16T08", "A@15T08"}},
        FilterCase{"Serial", filter_of("A", "", false, "", -1), {"A@17T09", "A@16T09", "A@15T08"}},
        FilterCase{"Location", filter_of("", "1-2", false, "", -1), {"A@16T09", "B@16T08"}},
        // "current" is no failure; a row never completed is.
        FilterCase{"Failed", filter_of("", "", true, "", -1), {"A@17T09", "C@17T08", "B@16T08"}},
        FilterCase{"SinceADay", filter_of("", "", false, "2026-12-16", -1),
                   {"A@17T09", "C@17T08", "A@16T09", "B@16T08"}},
        FilterCase{"SinceAMinute", filter_of("", "", false, "2026-12-16T08:30", -1),
                   {"A@17T09", "C@17T08", "A@16T09"}},
        FilterCase{"Limit", filter_of("", "", false, "", 2), {"A@17T09", "C@17T08"}},
        FilterCase{"Together", filter_of("A", "1-1", true, "", 5), {"A@17T09"}},
        FilterCase{"NoMatch", filter_of("Z", "", false, "", -1), {}}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

// Three programs at once, each with its own connection: WAL and the busy time-out lose no row.
TEST(HistoryWriters, ThreeProcessesOf200RowsEachLoseNone)
{
    TempFolder folder;
    const std::string path = folder.path() + "/history.sqlite";
    constexpr int processes = 3, rows_each = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Made after the fork, because an SQLite connection must not be carried from a parent
            // into its child.
            history_writer writer(path, "writer " + std::to_string(p));
            for (int i = 0; i < rows_each; ++i) {
                // Serials such as "P1-17" are unique across the processes, which lets the parent
                // tell a lost row from a doubled one.
                history_row row = finished_row("P" + std::to_string(p) + "-" + std::to_string(i),
                                               "upgraded");
                // Two writes per row, so the three processes contend for the file over 1200 writes
                // in all.
                writer.complete(writer.begin(row), row);
            }
            if (writer.lost()) // why, for the failure's message
                std::fprintf(stderr, "writer %d: %s\n", p, writer.take_fault().c_str());
            // Returning would run the destructor of the child's copy of the folder and delete the
            // database under the other writers. _exit also skips the test program's own exit
            // handlers; the status carries the result to the parent.
            _exit(writer.lost() ? 1 : 0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit code means something only if the child exited by itself; one killed by a signal
        // fails on the first half.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string reason, notice;
    auto store = history_store::open(path, 1000, &reason, &notice);
    std::vector<history_row> rows;
    // The default filter must set no limit below the 600 rows expected.
    ASSERT_TRUE(store->query(history_filter{}, &rows, &reason));
    std::set<std::string> serials;
    for (const history_row &row : rows) {
        // A row whose begin arrived but whose completion was lost would still say "interrupted".
        EXPECT_EQ(row.outcome, "upgraded") << row.serial;
        serials.insert(row.serial);
    }
    EXPECT_EQ(rows.size(), size_t(processes * rows_each));
    // With the row count also at 600, 600 distinct serials mean that none is missing and none was
    // stored twice.
    EXPECT_EQ(serials.size(), size_t(processes * rows_each));
}

// Saves and restores the variables that choose the history's place.
class HistoryPlace : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The values are copied into strings before the environment is changed, since a pointer
        // from getenv may not survive a later setenv or unsetenv. Variables that are not set get
        // no entry.
        for (const char *name : {"PELL_X2_HISTORY", "XDG_STATE_HOME", "HOME"})
            if (const char *value = getenv(name))
                saved_.emplace_back(name, value);
        unsetenv("PELL_X2_HISTORY");
        unsetenv("XDG_STATE_HOME");
        setenv("HOME", "/home/someone", 1);
    }
    void TearDown() override
    {
        // Cleared first, because a variable that was unset before the test has no saved entry to
        // overwrite what the test put there.
        unsetenv("PELL_X2_HISTORY");
        unsetenv("XDG_STATE_HOME");
        for (const auto &[name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    // The default for this user, where a user is not root.
    std::string user_default(const std::string &path) const
    {
        // For root the expected path is the system one, whatever HOME and XDG_STATE_HOME say, so
        // the tests pass under either kind of user.
        return geteuid() == 0 ? "/var/lib/pell-x2/history.sqlite" : path;
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Each step adds a setting that outranks those before it and leaves them in place, so the order of
// the steps is the order of precedence, lowest first.
TEST_F(HistoryPlace, OptionThenVariableThenDefault)
{
    EXPECT_EQ(history_choose_path(""),
              user_default("/home/someone/.local/state/pell-x2/history.sqlite"));
    // A relative path here must be passed over, falling back to the place under HOME.
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(history_choose_path(""),
              user_default("/home/someone/.local/state/pell-x2/history.sqlite"));
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(history_choose_path(""), user_default("/srv/state/pell-x2/history.sqlite"));
    setenv("PELL_X2_HISTORY", "/tmp/chosen.sqlite", 1);
    // Compared without user_default: an explicit choice holds for root as well.
    EXPECT_EQ(history_choose_path(""), "/tmp/chosen.sqlite");
    // The variable is still set at this point, so this shows the option winning over it.
    EXPECT_EQ(history_choose_path("/tmp/option.sqlite"), "/tmp/option.sqlite");
}

} // namespace
