// pell-x2-upgrade station as a line uses it, on emulated Pell x2 devices: a device that resets
// itself after its job, one that leaves before its job, a cable that flaps, a log that cannot
// take records, devices still waiting at the stop, and the station's own messages.
#include "cli_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace cli_kernel;
using hidbus::ChildProcess;

namespace
{

// The JSON Lines records in `text`; a line that is not a whole JSON object fails the test.
std::vector<QJsonObject> records_in(const std::string &text)
{
    std::vector<QJsonObject> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        EXPECT_TRUE(document.isObject()) << "not a whole record: " << line;
        records.push_back(document.object());
    }
    return records;
}

std::vector<std::string> outcomes_of(const std::vector<QJsonObject> &records)
{
    std::vector<std::string> outcomes;
    for (const QJsonObject &record : records)
        outcomes.push_back(field_text(record, "outcome"));
    return outcomes;
}

std::string file_text(const std::string &path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The station with `args` after its image, started on `bus`.
void start_station(ChildProcess &station, const EmulatedBus &bus, const ImageFile &image,
                   std::vector<std::string> args)
{
    std::vector<std::string> argv{PELL_UPGRADE_CLI, "station", image.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(station.start(argv, child_env(bus))) << station.error();
}

// A test file name of its own, removed when the object goes.
class TempPath
{
  public:
    explicit TempPath(const std::string &name)
        : path_(::testing::TempDir() + "pell_line_" + std::to_string(getpid()) + "_" + name)
    {
        std::remove(path_.c_str());
    }
    ~TempPath()
    {
        if (std::remove(path_.c_str()) != 0)
            rmdir(path_.c_str());
    }
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A device that resets itself 0.3 s after its job ended is the plug-in it was; the same device
// plugged in again after the settle span is a new one.
TEST(line, ASelfResetWithinTheSettleSpanIsTheSamePlugIn)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedDevice &device = bus.add(pell("PX2-SET", Mode::Application, kRebootDelayMs));
    ChildProcess station;
    start_station(station, bus, file, {"--json", "--settle", "1"});
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-SET"), 1, kUpgradeTime))
        << told(station, {});
    std::this_thread::sleep_for(300ms);
    device.unplug();
    device.plug(Mode::Application);
    std::this_thread::sleep_for(2s); // well past the span: a second job would have started
    EXPECT_EQ(occurrences(station.out(), serial_field("PX2-SET")), 1u) << station.out();
    EXPECT_EQ(verifies(device), 1u);

    device.unplug();
    std::this_thread::sleep_for(500ms);
    device.plug(Mode::Application);
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-SET"), 2, kUpgradeTime))
        << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    EXPECT_EQ(outcomes_of(records_in(station.out())),
              (std::vector<std::string>{"upgraded", "upgraded"}));
    EXPECT_EQ(verifies(device), 2u);
}

// The kernel tells of a removal before the device leaves sysfs: a listing taken in between still
// shows the leaving device, which is no new plug-in; plugged in again, it is served once.
TEST(line, AListingTakenWhileADeviceLeavesIsNoPlugIn)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedDevice &device = bus.add(pell("PX2-LAG", Mode::Application, kRebootDelayMs));
    ChildProcess station;
    start_station(station, bus, file, {"--json", "--settle", "0.2"});
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-LAG"), 1, kUpgradeTime))
        << told(station, {});
    std::this_thread::sleep_for(500ms); // past the settle span
    bus.set_departure_lag(400ms);
    device.unplug();
    bus.set_departure_lag(0ms);
    std::this_thread::sleep_for(500ms);
    device.plug(Mode::Application);
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-LAG"), 2, kUpgradeTime))
        << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    EXPECT_EQ(outcomes_of(records_in(station.out())),
              (std::vector<std::string>{"upgraded", "upgraded"}));
    EXPECT_EQ(verifies(device), 2u);
}

// With one job at a time, a device that waits its turn and is pulled meanwhile is recorded as
// unplugged: no failure, no exit status of its own; plugged in again, it is served.
TEST(line, ADeviceThatLeavesBeforeItsJobIsUnpluggedNotFailed)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    const TempPath log("unplugged.log");
    // The one job stays on the first device until the second is gone.
    auto first_port = pell("PX2-FIRST", Mode::Application, kRebootDelayMs);
    first_port->hold_replies_from(kRequestsIntoTheWrites);
    EmulatedDevice &first = bus.add(std::move(first_port), {1, {1}});
    ChildProcess station;
    start_station(station, bus, file, {"--jobs", "1", "--log", log.path()});
    ASSERT_TRUE(first.wait_for_requests(kRequestsIntoTheWrites, kUpgradeTime))
        << told(station, {});
    EmulatedDevice &second =
        bus.add(pell("PX2-PULLED", Mode::Application, kRebootDelayMs), {1, {2}});
    std::this_thread::sleep_for(500ms); // heard of, and waiting for the one job
    second.unplug();
    ASSERT_TRUE(station.wait_for_output("1-2 PX2-PULLED: unplugged", kUpgradeTime))
        << told(station, {});
    EXPECT_TRUE(second.requests().empty());
    first.release_replies();
    second.plug(Mode::Application);
    ASSERT_TRUE(station.wait_for_output("1-2 PX2-PULLED: upgraded", kUpgradeTime))
        << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    const std::vector<QJsonObject> records = records_in(file_text(log.path()));
    EXPECT_EQ(outcomes_of(records),
              (std::vector<std::string>{"unplugged", "upgraded", "upgraded"}));
    EXPECT_NE(station.out().find("upgraded 2, failed 0, skipped 0, unplugged 1,"),
              std::string::npos)
        << station.out();
}

// The inodes of connected Unix stream sockets: umockdev's preload library talks to the testbed
// through one per emulated node it opens, and keeps some when an open races the node's removal.
// The program itself makes none.
std::set<std::string> emulation_channels()
{
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;
        if (type == "0001" && state == "03")
            inodes.insert(inode);
    }
    return inodes;
}

// The descriptors process `pid` holds, umockdev's channels left out.
size_t open_descriptors(pid_t pid)
{
    const std::set<std::string> channels = emulation_channels();
    const std::string folder_path = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    DIR *folder = opendir(folder_path.c_str());
    while (dirent *entry = folder ? readdir(folder) : nullptr) {
        char target[64] = {};
        const std::string link = folder_path + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, length > 0 ? size_t(length) : 0);
        const bool channel = text.rfind("socket:[", 0) == 0 &&
                             channels.count(text.substr(8, text.size() - 9)) != 0;
        count += channel ? 0 : 1;
    }
    if (folder)
        closedir(folder);
    return count;
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// 500 plug and unplug events at one port as fast as the emulated bus takes them: the station
// survives, records no job on a departed device as a failure to open it, still serves the next
// device, and keeps its descriptors and memory flat. (A job that opened the device before the
// cable dropped it failed for real, and may be recorded so.)
TEST(line, AFlappingCableNeitherCrashesNorFailsNorLeaks)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    bus.add(pell("PX2-WARM", Mode::Application, kRebootDelayMs), {1, {1}});
    ChildProcess station;
    start_station(station, bus, file, {"--json"});
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-WARM"), 1, kUpgradeTime))
        << told(station, {});
    std::this_thread::sleep_for(1s); // its job's thread is gone
    const size_t fds_before = open_descriptors(station.pid());
    const long kib_before = resident_kib(station.pid());

    EmulatedDevice &flapping =
        bus.add(pell("PX2-FLAP", Mode::Application, kRebootDelayMs), {1, {2}});
    const auto started = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < 250; ++cycle) {
        flapping.unplug();
        flapping.plug(Mode::Application);
    }
    const auto spent = std::chrono::steady_clock::now() - started;
    std::cout << "500 events in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms\n";
    flapping.unplug();

    EmulatedDevice &after = bus.add(pell("PX2-AFTER", Mode::Application, kRebootDelayMs), {1, {3}});
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-AFTER"), 1, kUpgradeTime))
        << told(station, {});
    EXPECT_TRUE(after.flash() == image);
    // A few come and go with the emulation's own sockets, and a job that had the flapping device
    // open holds its own until it gives up on it; a leak per plug-in would stay, in hundreds.
    const auto settled = std::chrono::steady_clock::now() + kUpgradeTime;
    while (open_descriptors(station.pid()) > fds_before + 4 &&
           std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(open_descriptors(station.pid()), fds_before + 4);
#ifndef __SANITIZE_ADDRESS__ // its quarantine holds freed memory; its leak check runs at the exit
    EXPECT_LT(resident_kib(station.pid()) - kib_before, 8 * 1024) << "KiB grown";
#else
    (void)kib_before;
#endif

    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    // 1 when a job had opened the device before the cable dropped it; never a crash or a leak.
    EXPECT_TRUE(status.exited && (status.code == 0 || status.code == 1)) << told(station, status);
    const std::vector<QJsonObject> records = records_in(station.out());
    std::cout << records.size() << " records\n";
    for (const QJsonObject &record : records)
        EXPECT_NE(field_text(record, "reason"), "the device could not be opened");
}

// Sets the file size limit of process `pid` to `bytes` (at most its hard limit, which no one
// without privileges may raise again).
bool limit_file_size(pid_t pid, rlim_t bytes)
{
    struct rlimit limit;
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0)
        return false;
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    return prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// A log that cannot take a record (here: past the station's file size limit, part-way through
// the record): the row says so, the file keeps no fragment, no new device is served until the
// log takes records again, and the exit status is 6.
TEST(line, ARecordTheLogCannotTakeHoldsTheLineAndEndsWithSix)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    const TempPath log("full.log");
    ChildProcess station;
    start_station(station, bus, file, {"--log", log.path()});
    ASSERT_TRUE(limit_file_size(station.pid(), 100)) << "a record is longer than 100 bytes";
    EmulatedDevice &first = bus.add(pell("PX2-FULL", Mode::Application, kRebootDelayMs), {1, {1}});
    ASSERT_TRUE(station.wait_for_error("the log cannot take a record", kUpgradeTime))
        << told(station, {});
    EXPECT_TRUE(station.wait_for_output("(not in the log yet)", 5s)) << station.out();
    EXPECT_EQ(file_text(log.path()), "") << "a fragment was left";

    EmulatedDevice &second = bus.add(pell("PX2-HELD", Mode::Application, kRebootDelayMs), {1, {2}});
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(second.requests().empty()) << "served while its record could be lost";

    ASSERT_TRUE(limit_file_size(station.pid(), RLIM_INFINITY));
    ASSERT_TRUE(station.wait_for_error("the log takes records again", 10s)) << station.err();
    ASSERT_TRUE(station.wait_for_output("PX2-HELD: upgraded", kUpgradeTime)) << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 6) << told(station, status);
    const std::vector<QJsonObject> records = records_in(file_text(log.path()));
    ASSERT_EQ(records.size(), 2u) << file_text(log.path());
    EXPECT_EQ(field_text(records[0], "serial"), "PX2-FULL");
    EXPECT_EQ(field_text(records[1], "serial"), "PX2-HELD");
    EXPECT_TRUE(first.verified() && second.verified());
}

struct LogTargetCase {
    const char *name;
    std::function<std::string(const TempPath &)> make; // the --log argument
};

// Only a regular file (or a name to create) takes records: anything else is refused at start,
// at once, with a usage error, and no device is touched.
class LogTarget : public ::testing::TestWithParam<LogTargetCase>
{
};

TEST_P(LogTarget, IsRefusedAtStartWithoutBlocking)
{
    EmulatedBus bus;
    const ImageFile file(make_image(kImagePages, "2.0.0"));
    EmulatedDevice &device = bus.add(pell());
    const TempPath target("target");
    const std::string path = GetParam().make(target);
    const auto started = std::chrono::steady_clock::now();
    const hidbus::ChildRun run = run_cli(bus, {"station", file.path(), "--log", path}, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(run.status.exited && run.status.code == 2) << cli_kernel::told(run);
    EXPECT_NE(run.err.find("the log cannot be opened"), std::string::npos) << cli_kernel::told(run);
    EXPECT_TRUE(device.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    line, LogTarget,
    ::testing::Values(LogTargetCase{"Fifo",
                                    [](const TempPath &target) {
                                        mkfifo(target.path().c_str(), 0600);
                                        return target.path();
                                    }},
                      LogTargetCase{"Folder",
                                    [](const TempPath &target) {
                                        mkdir(target.path().c_str(), 0700);
                                        return target.path();
                                    }},
                      LogTargetCase{"Device",
                                    [](const TempPath &) { return std::string("/dev/null"); }}),
    [](const ::testing::TestParamInfo<LogTargetCase> &info) { return info.param.name; });

// Stopped with a device still waiting for a job: it is named on screen, in the log and in the
// totals as not served, which is no failure.
TEST(line, DevicesStillWaitingAtTheStopAreNamed)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    const TempPath log("waiting.log");
    EmulatedDevice &first = bus.add(pell("PX2-ONE", Mode::Application, kRebootDelayMs), {1, {1}});
    EmulatedDevice &second = bus.add(pell("PX2-TWO", Mode::Application, kRebootDelayMs), {1, {2}});
    ChildProcess station;
    start_station(station, bus, file, {"--jobs", "1", "--log", log.path()});
    ASSERT_TRUE(station.wait_for_output(": writing", kUpgradeTime)) << told(station, {});
    station.send(SIGTERM);
    const hidbus::ExitStatus status = station.finish(kUpgradeTime);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    EXPECT_TRUE(first.verified());
    EXPECT_TRUE(second.requests().empty());
    EXPECT_NE(station.out().find("1-2 PX2-TWO: not served"), std::string::npos) << station.out();
    EXPECT_NE(station.out().find("upgraded 1, failed 0, skipped 0, not served 1"),
              std::string::npos)
        << station.out();
    const std::vector<QJsonObject> records = records_in(file_text(log.path()));
    // Named at the stop, before the running upgrade ended.
    EXPECT_EQ(outcomes_of(records), (std::vector<std::string>{"not served", "upgraded"}));
}

// The station's messages show a file name with control characters escaped, never raw.
TEST(line, MessagesShowTheImagePathThroughTheSafeText)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image, "evil\x1b[2Jname.bin");
    const hidbus::ChildRun run =
        run_cli(bus, {"station", file.path(), "--sha256", std::string(64, '0')}, 20s);
    EXPECT_TRUE(run.status.exited && run.status.code == 5) << cli_kernel::told(run);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << cli_kernel::told(run);
    EXPECT_NE(run.err.find("evil\\x1b[2Jname.bin"), std::string::npos) << cli_kernel::told(run);
}

// The hash may be given in either case.
TEST(line, TheImageHashIsTakenInEitherCase)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedDevice &device = bus.add(pell());
    std::string upper = sha256_of(image);
    for (char &c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    ChildProcess station;
    start_station(station, bus, file, {"--sha256", upper});
    ASSERT_TRUE(station.wait_for_output(": upgraded", kUpgradeTime)) << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    expect_upgraded(device, image);
}

} // namespace
