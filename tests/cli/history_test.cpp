// The upgrade history from the command line: the row an upgrade leaves, the faults that keep a
// row from being written (the upgrade goes on unchanged and the program says so once),
// --expect-version, and the `history` command's table and JSON Lines.
#include "cli_fixture.h"
#include "upgrade/history.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cli_test;

namespace
{

const std::vector<uint8_t> image = upgrade_test::make_image(96 * upgrade_test::PAGE, "2.0.0");
const SimDevice one{"1-1", "PX2-0001"};

// A folder of the test's own; what the test mounted on it is unmounted first.
class Scratch
{
  public:
    Scratch()
    {
        char name[] = "/tmp/pell-cli-history-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~Scratch()
    {
        for (const std::string &mounted : mounts_)
            umount2(mounted.c_str(), MNT_DETACH);
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string path(const std::string &name) const { return path_ + "/" + name; }
    // A small tmpfs at `name`; false when this process may not mount.
    bool mount_tmpfs(const std::string &name, const char *size, unsigned long flags)
    {
        const std::string where = path(name);
        mkdir(where.c_str(), 0755);
        if (mount("tmpfs", where.c_str(), "tmpfs", flags, size) != 0)
            return false;
        mounts_.push_back(where);
        return true;
    }

  private:
    std::string path_;
    std::vector<std::string> mounts_;
};

std::vector<history_row> rows_in(const std::string &path)
{
    std::string reason, notice;
    auto store = history_store::open(path, 1000, &reason, &notice);
    std::vector<history_row> rows;
    if (store)
        store->query(history_filter{}, &rows, &reason);
    return rows;
}

int lines_with(const std::string &text, const std::string &part)
{
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        count += text.substr(start, end - start).find(part) != std::string::npos ? 1 : 0;
        start = end + 1;
    }
    return count;
}

// Another process holding the history's write lock until the object goes.
class LockHolder
{
  public:
    explicit LockHolder(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            sqlite3 *db = nullptr;
            sqlite3_open(path.c_str(), &db);
            const bool held = sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO upgrades (started, "
                                               "outcome) VALUES ('x', 'holding')",
                                           nullptr, nullptr, nullptr) == SQLITE_OK;
            const char byte = held ? 1 : 0;
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        char byte = 0;
        held_ = read(ready[0], &byte, 1) == 1 && byte == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// A history with rows enough to span many pages, cut in half.
void write_truncated(const std::string &path)
{
    {
        history_writer writer(path, "earlier");
        for (int i = 0; i < 300; ++i) {
            history_row row;
            row.serial = "PX2-" + std::to_string(i);
            row.reason = std::string(200, 'r');
            writer.complete(-1, row);
        }
    }
    struct stat info = {};
    stat(path.c_str(), &info);
    truncate(path.c_str(), info.st_size / 2);
}

struct HistoryFault {
    const char *name;
    // Readies the fault, with the history at path("h/history.sqlite"); false: cannot be had here.
    std::function<bool(Scratch &, std::unique_ptr<LockHolder> *)> prepare;
    int status;          // 6 when the row was lost, 0 when a new file took it
    const char *message; // the one line on standard error
    bool row_kept;       // the upgrade's row is in the history afterwards
    int busy_ms = 0;     // how long the program waits for a locked history (0: as it does)
};

// A writer's wait for a locked history, for one test.
struct BusyWait {
    explicit BusyWait(int busy_ms) { history_set_writer_busy_ms(busy_ms); }
    ~BusyWait() { history_set_writer_busy_ms(0); }
};

class HistoryFaultTest : public CliTest, public ::testing::WithParamInterface<HistoryFault>
{
};

TEST_P(HistoryFaultTest, UpgradeGoesOnAndTheFaultIsSaidOnce)
{
    const HistoryFault &fault = GetParam();
    Scratch scratch;
    std::unique_ptr<LockHolder> holder;
    if (!fault.prepare(scratch, &holder))
        GTEST_SKIP() << "this process may not mount a tmpfs";
    const std::string history = scratch.path("h/history.sqlite");
    set_up_bus({one});
    upgrade_test::TempFile file(image);
    const BusyWait wait(fault.busy_ms);
    const ProgramRun run = run_cli({"upgrade", file.path(), "--json", "--history", history});
    holder.reset();

    EXPECT_EQ(run.status, fault.status) << run.err;
    const QJsonObject entry = device_entry(json_document(run), "1-1");
    EXPECT_EQ(text_of(entry, "outcome"), "upgraded");
    EXPECT_EQ(text_of(entry, "version_after"), "2.0.0");
    EXPECT_EQ(pellsim::first_device().app_version(), "2.0.0");
    EXPECT_EQ(lines_with(run.err, "upgrade history"), 1) << run.err;
    EXPECT_EQ(lines_with(run.err, fault.message), 1) << run.err;
    bool kept = false;
    for (const history_row &row : rows_in(history))
        kept = kept || (row.serial == "PX2-0001" && row.outcome == "upgraded");
    EXPECT_EQ(kept, fault.row_kept);
}

bool read_only_folder(Scratch &scratch, std::unique_ptr<LockHolder> *)
{
    if (geteuid() != 0) { // the permission bits stop anyone but root
        mkdir(scratch.path("h").c_str(), 0555);
        return true;
    }
    return scratch.mount_tmpfs("h", "size=64k", MS_RDONLY);
}

bool full_disk(Scratch &scratch, std::unique_ptr<LockHolder> *)
{
    if (!scratch.mount_tmpfs("h", "size=64k", 0))
        return false;
    const int fd = open(scratch.path("h/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    return true;
}

bool random_bytes(Scratch &scratch, std::unique_ptr<LockHolder> *)
{
    mkdir(scratch.path("h").c_str(), 0755);
    return std::system(("head -c 8192 /dev/urandom > " + scratch.path("h/history.sqlite")).c_str()) ==
           0;
}

bool truncated(Scratch &scratch, std::unique_ptr<LockHolder> *)
{
    write_truncated(scratch.path("h/history.sqlite"));
    return true;
}

bool locked(Scratch &scratch, std::unique_ptr<LockHolder> *holder)
{
    std::string reason, notice;
    history_store::open(scratch.path("h/history.sqlite"), 1000, &reason, &notice);
    *holder = std::make_unique<LockHolder>(scratch.path("h/history.sqlite"));
    return (*holder)->held();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HistoryFaultTest,
    ::testing::Values(
        HistoryFault{"ReadOnlyFolder", read_only_folder, 6, "could not keep this upgrade", false},
        HistoryFault{"FullDisk", full_disk, 6, "could not keep this upgrade", false},
        HistoryFault{"RandomBytes", random_bytes, 0, "was damaged", true},
        HistoryFault{"Truncated", truncated, 0, "was damaged", true},
        // Locked past a wait of 300 ms (5 s for a user) at the row's start and at its end.
        HistoryFault{"LockedLongerThanTheTimeOut", locked, 6, "database is locked", false, 300}),
    [](const ::testing::TestParamInfo<HistoryFault> &info) { return std::string(info.param.name); });

// The row of an upgrade holds what the upgrade knew.
TEST_F(CliTest, UpgradeLeavesItsRow)
{
    Scratch scratch;
    const std::string history = scratch.path("history.sqlite");
    set_up_bus({one});
    upgrade_test::TempFile file(image);
    const ProgramRun run = run_cli({"upgrade", file.path(), "--history", history});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<history_row> rows = rows_in(history);
    ASSERT_EQ(rows.size(), 1u);
    const history_row &row = rows[0];
    EXPECT_EQ(row.program, "pell-x2-upgrade");
    EXPECT_EQ(row.location, "1-1");
    EXPECT_EQ(row.version_before, "1.0.0");
    EXPECT_EQ(row.version_after, "2.0.0");
    EXPECT_EQ(row.image_path, file.path());
    EXPECT_EQ(row.image_size, int64_t(image.size()));
    EXPECT_EQ(row.image_sha256.size(), 64u);
    EXPECT_EQ(row.outcome, "upgraded");
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.stage, "done");
    EXPECT_EQ(row.left_in, "application");
    EXPECT_GT(row.flash_page_size, 0);
    EXPECT_GE(row.seconds, 0);
    EXPECT_LE(row.started, row.ended);
}

TEST_F(CliTest, NoHistoryWritesNone)
{
    Scratch scratch;
    set_up_bus({one});
    upgrade_test::TempFile file(image);
    const char *outer = getenv("PELL_X2_HISTORY");
    const std::string saved = outer ? outer : "";
    setenv("PELL_X2_HISTORY", scratch.path("from-env.sqlite").c_str(), 1);
    const ProgramRun run = run_cli({"upgrade", file.path(), "--no-history"});
    if (saved.empty()) // the user's own history must stay out of reach of the tests after it
        unsetenv("PELL_X2_HISTORY");
    else
        setenv("PELL_X2_HISTORY", saved.c_str(), 1);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(access(scratch.path("from-env.sqlite").c_str(), F_OK), 0);
}

// Asking before anything was remembered shows the header and leaves no file behind.
TEST_F(CliTest, HistoryOfNothingMakesNoFile)
{
    Scratch scratch;
    const std::string path = scratch.path("none/history.sqlite");
    const ProgramRun run = run_cli({"history", "--history", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("STARTED (UTC)", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_NE(access(scratch.path("none").c_str(), F_OK), 0);
}

struct ExpectCase {
    const char *name;
    const char *running;  // the device's version before
    const char *expected; // --expect-version
    int status;
    const char *outcome;
    const char *error;  // the stable name; "" for none
    const char *reason; // "" for none
    bool rebooted;
};

class ExpectVersionTest : public CliTest, public ::testing::WithParamInterface<ExpectCase>
{
};

TEST_P(ExpectVersionTest, DocumentAndRowAgree)
{
    const ExpectCase &c = GetParam();
    Scratch scratch;
    const std::string history = scratch.path("history.sqlite");
    set_up_bus({one});
    pellsim::first_device().set_app_version(c.running);
    upgrade_test::TempFile file(image);
    const ProgramRun run = run_cli({"upgrade", file.path(), "--expect-version", c.expected,
                                    "--json", "--history", history});
    EXPECT_EQ(run.status, c.status) << run.err;
    const QJsonObject entry = device_entry(json_document(run), "1-1");
    EXPECT_EQ(text_of(entry, "outcome"), c.outcome);
    EXPECT_EQ(text_of(entry, "error"), c.error);
    EXPECT_EQ(text_of(entry, "reason"), c.reason);
    bool reset_sent = false;
    for (const auto &request : pellsim::first_device().requests())
        reset_sent = reset_sent || request.kind == pellsim::RequestKind::Reset;
    EXPECT_EQ(reset_sent, c.rebooted);
    const std::vector<history_row> rows = rows_in(history);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, c.outcome);
    EXPECT_EQ(rows[0].error, c.error);
    EXPECT_EQ(rows[0].reason, c.reason);
    EXPECT_EQ(rows[0].version_before, c.running);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExpectVersionTest,
    ::testing::Values(
        ExpectCase{"Upgrades", "1.0.0", "2.0.0", 0, "upgraded", "", "", true},
        ExpectCase{"RunsItAlready", "2.0.0", "2.0.0", 0, "current", "", "already 2.0.0", false},
        ExpectCase{"LeavesAnotherVersion", "1.0.0", "3.0.0", 1, "failed", "wrong_version",
                   "runs 2.0.0, expected 3.0.0", true}),
    [](const ::testing::TestParamInfo<ExpectCase> &info) { return std::string(info.param.name); });

// A device that wrote escapes, a bidirectional override and broken UTF-8 into its serial and
// version: the table shows them escaped and cut to the terminal, JSON keeps them exactly.
class HistoryCommandTest : public CliTest
{
  protected:
    void SetUp() override
    {
        CliTest::SetUp();
        history_writer writer(path(), "test");
        history_row old;
        old.started = "2026-12-16T08:00:00Z";
        old.serial = "PX2-0001";
        old.outcome = "upgraded";
        writer.complete(-1, old);
        history_row hostile;
        hostile.started = "2026-12-17T10:31:00Z";
        hostile.location = "1-1";
        hostile.serial = hostile_serial;
        hostile.version_before = "1.0\x1b]0;owned\x07";
        hostile.outcome = "failed";
        hostile.error = "timeout";
        hostile.reason = "the write of page 48 was not answered: no reply within 10 s; " +
                         std::string(200, 'x');
        writer.complete(-1, hostile);
    }
    std::string path() const { return scratch_.path("history.sqlite"); }
    const std::string hostile_serial = "PX2\x1b[2J\xe2\x80\xae\xff";

  private:
    Scratch scratch_;
};

TEST_F(HistoryCommandTest, TableOnATerminalIsSafeAndCut)
{
    const ProgramRun run = run_cli({"history", "--history", path()}, true);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x07'), std::string::npos) << run.out;
    // The serial's escaped text is longer than its column: cut there, so the outcome stays.
    EXPECT_NE(run.out.find("PX2\\x1b[2J\\~ 1.0\\x1b~ -        failed      the write"),
              std::string::npos)
        << run.out;
    size_t start = 0, lines = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        EXPECT_LE(end - start, 79u) << run.out.substr(start, end - start);
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 3u); // the header, then the newest first
    EXPECT_LT(run.out.find("2026-12-17 10:31"), run.out.find("2026-12-16 08:00"));
}

TEST_F(HistoryCommandTest, JsonLinesKeepTheDeviceTextExactly)
{
    const ProgramRun run = run_cli({"history", "--json", "--failed", "--history", path()});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    QJsonParseError error;
    const QJsonObject row =
        QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out;
    // Bytes that are not UTF-8 cannot be kept by JSON text; everything else is.
    EXPECT_EQ(row["serial"].toString(), QString::fromUtf8("PX2\x1b[2J\xe2\x80\xae\xef\xbf\xbd"));
    EXPECT_EQ(text_of(row, "version_before"), "1.0\x1b]0;owned\x07");
    EXPECT_EQ(text_of(row, "error"), "timeout");
    EXPECT_EQ(text_of(row, "outcome"), "failed");
    EXPECT_TRUE(row["flash"].isNull());
}

TEST_F(HistoryCommandTest, FiltersReachTheQuery)
{
    const ProgramRun run =
        run_cli({"history", "--json", "--serial", "PX2-0001", "--limit", "5", "--history", path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_NE(run.out.find("\"serial\":\"PX2-0001\""), std::string::npos) << run.out;
    const ProgramRun since = run_cli({"history", "--since", "2026-12-17", "--history", path()});
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 2) << since.out;
    const ProgramRun bad = run_cli({"history", "--since", "yesterday", "--history", path()});
    EXPECT_EQ(bad.status, 2);
}

} // namespace
