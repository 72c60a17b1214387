// The station over the simulated bus: a soak of plug-ins at 16 ports with faulty devices among
// them, the filters, the version check, and the screen's rows.
#include "station_fixture.h"
#include "station_screen.h"

#include "cli_image.h"
#include "sim/pellsim.h"
#include "upgrade/history.h"
#include "upgrade/upgrade_fixture.h"
#include "common/virtual_clock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <set>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using pellsim::Device;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;
using station_test::StationThread;

namespace
{

constexpr size_t kImagePages = 96;
constexpr auto kJobTime = 120s; // an upgrade takes some 5 s; a sanitized one on a busy machine more

image_info test_image(const std::string &version)
{
    image_info image;
    image.bytes = upgrade_test::make_image(kImagePages * upgrade_test::PAGE, version);
    image.size = image.bytes.size();
    image.path = "test.bin";
    image.sha256 = "sha-of-test-image";
    return image;
}

size_t count_entries(const char *directory)
{
    size_t count = 0;
    if (DIR *dir = opendir(directory)) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// The entries of `directory` once they are back to `expected`, or as they are after 10 s: the
// last jobs may still be ending on a loaded machine.
size_t settled_count(const char *directory, size_t expected)
{
    size_t count = count_entries(directory);
    for (int tries = 0; count != expected && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        count = count_entries(directory);
    }
    return count;
}

size_t count_kind(const std::vector<pellsim::Request> &requests, RequestKind kind)
{
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [kind](const pellsim::Request &r) { return r.kind == kind; }));
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// A fresh bus of `ports` devices at "1-1".."1-N", every one unplugged, reading fast.
std::vector<Device *> empty_ports(int ports)
{
    pellsim::reset();
    pellsim::set_fast_reads(true);
    std::vector<Device *> devices{&pellsim::first_device()};
    for (int i = 2; i <= ports; ++i)
        devices.push_back(&pellsim::add_device("1-" + std::to_string(i), ""));
    for (Device *device : devices)
        device->unplug();
    return devices;
}

class StationTest : public ::testing::Test
{
  protected:
    void SetUp() override { log_path_ = ::testing::TempDir() + "station_test_" + std::to_string(getpid()) + ".log"; std::remove(log_path_.c_str()); }
    void TearDown() override
    {
        std::remove(log_path_.c_str());
        EXPECT_EQ(pellsim::open_handles(), 0);
    }
    station_config config_for(const image_info &image, station_log *log)
    {
        station_config config;
        config.image = &image;
        config.trace = trace_;
        config.log = log;
        return config;
    }

    std::string log_path_;
    FILE *trace_ = std::fopen("/dev/null", "w");
};

// ---- the soak ----

enum class PlugKind { Good, Already, RefusesVerify, Silent, PulledMidWrite };

// The plan of plug-ins: 10 % faulty (the three faults in turn), about 10 % at the expected
// version already, the rest good; shuffled.
std::vector<PlugKind> soak_plan(size_t count, std::mt19937 &random)
{
    std::vector<PlugKind> plan(count, PlugKind::Good);
    const PlugKind faults[] = {PlugKind::RefusesVerify, PlugKind::Silent, PlugKind::PulledMidWrite};
    for (size_t i = 0; i < count / 10; ++i)
        plan[i] = faults[i % 3];
    for (size_t i = count / 10; i < count / 5; ++i)
        plan[i] = PlugKind::Already;
    std::shuffle(plan.begin(), plan.end(), random);
    return plan;
}

void arm(Device &device, PlugKind kind)
{
    device.set_app_version(kind == PlugKind::Already ? "2.0.0" : "1.0.0");
    device.set_silent(kind == PlugKind::Silent);
    if (kind == PlugKind::RefusesVerify)
        device.inject(Fault::NegativeStatus, RequestKind::Verify);
    if (kind == PlugKind::PulledMidWrite)
        device.inject(Fault::Disconnect, RequestKind::FlashWrite, 5);
}

// What one plug-in must have come to.
void check_outcome(const station_record &record, PlugKind kind,
                   const std::vector<pellsim::Request> &requests)
{
    SCOPED_TRACE(record.serial + ": " + station_record_json(record));
    switch (kind) {
    case PlugKind::Good:
        EXPECT_EQ(record.outcome, STATION_UPGRADED);
        EXPECT_EQ(record.version_after, "2.0.0");
        EXPECT_EQ(count_kind(requests, RequestKind::Verify), 1u); // upgraded exactly once
        EXPECT_EQ(count_kind(requests, RequestKind::Done), 1u);
        break;
    case PlugKind::Already:
        EXPECT_EQ(record.outcome, STATION_SKIPPED);
        EXPECT_EQ(record.reason, "already 2.0.0");
        EXPECT_EQ(count_kind(requests, RequestKind::Reset), 0u); // not even rebooted
        break;
    case PlugKind::RefusesVerify:
    case PlugKind::Silent:
    case PlugKind::PulledMidWrite:
        EXPECT_EQ(record.outcome, STATION_FAILED);
        EXPECT_FALSE(record.reason.empty());
        break;
    }
}

// One port's share of the plug-ins: plug, wait for the record, check that the device hears
// nothing more, unplug. A device pulled in the middle of its write is plugged in again (a new
// plug-in, from its bootloader) and must then be upgraded.
void serve_port(Device &device, const std::vector<PlugKind> &plan, std::atomic<size_t> &next,
                station_test::RecordingView &view, unsigned seed, std::atomic<size_t> &plugins)
{
    std::mt19937 random(seed);
    for (size_t n = next++; n < plan.size(); n = next++) {
        clock_sleep_us(int64_t(random() % 40) * 1000);
        const std::string serial = "SOAK-" + std::to_string(n);
        device.set_serial(serial);
        arm(device, plan[n]);
        device.clear_requests();
        device.plug(Mode::Application);
        ++plugins;
        const auto record = view.wait_for(serial, 0, kJobTime);
        ASSERT_TRUE(record.has_value()) << serial << " was never finished";
        const std::vector<pellsim::Request> seen = device.requests();
        check_outcome(*record, plan[n], seen);
        clock_sleep_us(int64_t(10 + random() % 40) * 1000);
        EXPECT_EQ(device.requests().size(), seen.size()) << serial << " heard from its ended job";
        if (plan[n] == PlugKind::PulledMidWrite) {
            device.plug(Mode::Bootloader);
            ++plugins;
            const auto again = view.wait_for(serial, 1, kJobTime);
            ASSERT_TRUE(again.has_value()) << serial << " plugged in again was never finished";
            EXPECT_EQ(again->outcome, STATION_UPGRADED) << station_record_json(*again);
        }
        device.unplug();
        device.set_silent(false);
    }
}

// How many plug-ins the soak makes: PELL_STATION_SOAK_PLUGINS when set. The soak's time is
// virtual (an upgrade's two 2-s reboot pauses cost nothing real), but its virtual time must stay
// under the lockstep clock's hour: some 6 s for every 16 plug-ins, so up to some 9000.
size_t soak_plugins()
{
    const char *wanted = std::getenv("PELL_STATION_SOAK_PLUGINS");
    return wanted && std::atoi(wanted) > 0 ? size_t(std::atoi(wanted)) : 96;
}

TEST_F(StationTest, SoakOfPlugInsAtSixteenPorts)
{
    constexpr int kPorts = 16;
    std::vector<Device *> ports = empty_ports(kPorts);
    const image_info image = test_image("2.0.0");
    station_log log;
    std::string reason;
    ASSERT_TRUE(log.open(log_path_, &reason)) << reason;
    station_config config = config_for(image, &log);
    config.expect_version = "2.0.0";
    std::mt19937 random(20261217);
    const std::vector<PlugKind> plan = soak_plan(soak_plugins(), random);

    // The station, its jobs and the ports' drivers run one at a time, in a fixed order, on a
    // virtual clock that moves on only when all of them wait: every run is the same, and no
    // one's pause runs out another's deadline.
    test_clocks::LockstepClock clock;
    clock_scope on_clock(clock);
    StationThread station(config);
    clock_sleep_us(200 * 1000); // idle: the first listing is done
    const size_t idle_threads = count_entries("/proc/self/task");
    const size_t idle_fds = count_entries("/proc/self/fd");

    std::atomic<size_t> next{0};
    std::atomic<size_t> plugins{0};
    std::atomic<int> serving{kPorts};
    const int all_served = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(all_served, 0);
    std::vector<std::thread> drivers;
    for (int p = 0; p < kPorts; ++p)
        drivers.push_back(clock_thread([&, p] {
            serve_port(*ports[size_t(p)], plan, next, station.view(), unsigned(p + 1), plugins);
            const uint64_t one = 1;
            if (--serving == 0 && write(all_served, &one, sizeof one) < 0)
                ADD_FAILURE() << "the last port could not tell that it is done";
        }));
    // Waiting on the clock hands the turn to the drivers until the last one is done.
    struct pollfd done = {all_served, POLLIN, 0};
    while (clock_poll(&done, 1, -1) == 0) {
    }
    for (std::thread &driver : drivers)
        driver.join();
    close(all_served);
    EXPECT_EQ(settled_count("/proc/self/task", idle_threads), idle_threads);
    EXPECT_EQ(settled_count("/proc/self/fd", idle_fds), idle_fds);
    station.stop();
    ASSERT_TRUE(station.ran()) << station.reason();

    // One valid log line per plug-in, each plug-in's serial as often as it was plugged in.
    const std::vector<std::string> lines = lines_of(log_path_);
    EXPECT_EQ(lines.size(), plugins.load());
    std::multiset<std::string> logged;
    for (const std::string &line : lines) {
        QJsonParseError error;
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_TRUE(object["time"].isString() && object["outcome"].isString() &&
                    object["location"].isString() && object["duration_s"].isDouble())
            << line;
        if (object["outcome"].toString() == "failed") {
            EXPECT_TRUE(object["reason"].isString()) << line;
        }
        logged.insert(object["serial"].toString().toStdString());
    }
    for (size_t n = 0; n < plan.size(); ++n)
        EXPECT_EQ(logged.count("SOAK-" + std::to_string(n)),
                  plan[n] == PlugKind::PulledMidWrite ? 2u : 1u)
            << "SOAK-" << n;
    EXPECT_TRUE(station.view().log_errors().empty());
    const station_totals &totals = station.totals();
    // A device pulled before its job opened it is unplugged, not failed: on a loaded machine
    // the pull can come that early.
    EXPECT_EQ(size_t(totals.upgraded + totals.failed + totals.skipped + totals.unplugged),
              plugins.load());
    EXPECT_EQ(totals.in_progress, 0);
}

// A cable that flaps at one port, 500 events in one second: every plug-in there is served at
// most once and never fails for a device already gone, the next device elsewhere is served, and
// threads and descriptors come back to where they were.
TEST_F(StationTest, AFlappingCableAtFiveHundredEventsASecond)
{
    test_clocks::LockstepClock clock; // a second of plug-ins, and then the jobs, take no real time
    clock_scope on_clock(clock);
    std::vector<Device *> ports = empty_ports(2);
    const image_info image = test_image("2.0.0");
    StationThread station(config_for(image, nullptr));
    clock_sleep_us(200 * 1000); // idle: the first listing is done
    const size_t idle_threads = count_entries("/proc/self/task");
    const size_t idle_fds = count_entries("/proc/self/fd");

    ports[0]->set_serial("FLAP");
    const int64_t started_us = clock_now_us();
    for (int cycle = 0; cycle < 250; ++cycle) {
        ports[0]->plug(Mode::Application);
        clock_sleep_us(1000);
        ports[0]->unplug();
        clock_sleep_us(1000);
    }
    EXPECT_LE(clock_now_us() - started_us, 1000 * 1000) << "500 events took longer than 1 s";
    ports[1]->set_serial("AFTER");
    ports[1]->plug(Mode::Application);
    const auto after = station.view().wait_for("AFTER", 0, kJobTime);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->outcome, STATION_UPGRADED);
    clock_sleep_us(30 * 1000 * 1000); // any job that held the flapping device gives up on it
    EXPECT_EQ(count_entries("/proc/self/task"), idle_threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), idle_fds);
    station.stop();

    for (const station_record &record : station.view().records()) {
        if (record.serial != "FLAP")
            continue;
        EXPECT_NE(record.reason, "the device could not be opened") << station_record_json(record);
    }
    EXPECT_EQ(station.totals().in_progress, 0);
}

// ---- choosing devices ----

TEST_F(StationTest, OnlyTheGivenPortsAndSerialPrefixAreServed)
{
    test_clocks::LockstepClock clock; // the upgrades' pauses cost nothing real
    clock_scope on_clock(clock);
    std::vector<Device *> ports = empty_ports(3);
    const image_info image = test_image("2.0.0");
    station_config config = config_for(image, nullptr);
    config.ports = {"1-1", "1-2"};
    config.serial_prefix = "LINE-";
    const std::vector<std::string> serials = {"LINE-1", "OTHER-2", "LINE-3"};
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i]->set_serial(serials[i]);
        ports[i]->plug(Mode::Application); // on the bus before the station starts
    }
    StationThread station(config);
    const auto served = station.view().wait_for("LINE-1", 0, kJobTime);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->outcome, STATION_UPGRADED);
    station.stop();
    EXPECT_EQ(station.view().records().size(), 1u);
    for (size_t i = 1; i < ports.size(); ++i)
        EXPECT_TRUE(ports[i]->requests().empty()) << serials[i] << " was touched";
}

TEST_F(StationTest, AnUpgradeThatLeavesAnotherVersionFails)
{
    test_clocks::LockstepClock clock; // the upgrades' pauses cost nothing real
    clock_scope on_clock(clock);
    std::vector<Device *> ports = empty_ports(1);
    const image_info image = test_image("2.0.0");
    station_config config = config_for(image, nullptr);
    config.expect_version = "3.0.0";
    StationThread station(config);
    ports[0]->set_serial("PX2-9");
    ports[0]->plug(Mode::Application);
    const auto record = station.view().wait_for("PX2-9", 0, kJobTime);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->outcome, STATION_FAILED);
    EXPECT_EQ(record->reason, "runs 2.0.0, expected 3.0.0");
    EXPECT_EQ(record->version_before, "1.0.0");
    station.stop();
    EXPECT_EQ(station.totals().failed, 1);
}

// Every job is a row of the history, written by the station's own thread; its outcome and the
// failure's stable name agree with the log's record.
TEST_F(StationTest, EveryJobIsARowInTheHistory)
{
    test_clocks::LockstepClock clock; // the upgrades' pauses cost nothing real
    clock_scope on_clock(clock);
    std::vector<Device *> ports = empty_ports(3);
    const image_info image = test_image("2.0.0");
    const std::string path = log_path_ + ".history.sqlite";
    history_writer history(path, "pell-x2-upgrade station");
    station_config config = config_for(image, nullptr);
    config.expect_version = "2.0.0";
    config.history = &history;
    const char *serials[] = {"PX2-A", "PX2-B", "PX2-C"};
    for (size_t i = 0; i < ports.size(); ++i)
        ports[i]->set_serial(serials[i]);
    ports[1]->set_app_version("2.0.0");
    ports[2]->inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Verify);
    StationThread station(config);
    for (Device *port : ports)
        port->plug(Mode::Application);
    for (const char *serial : serials)
        ASSERT_TRUE(station.view().wait_for(serial, 0, kJobTime).has_value()) << serial;
    station.stop();
    EXPECT_EQ(station.view().wait_for("PX2-C", 0, kJobTime)->error, "refused");

    std::string reason, notice;
    auto store = history_store::open(path, 1000, &reason, &notice);
    ASSERT_TRUE(store) << reason;
    std::vector<history_row> rows;
    ASSERT_TRUE(store->query(history_filter{}, &rows, &reason));
    std::map<std::string, history_row> by_serial;
    for (const history_row &row : rows)
        by_serial[row.serial] = row;
    ASSERT_EQ(by_serial.size(), 3u);
    EXPECT_EQ(by_serial["PX2-A"].outcome, "upgraded");
    EXPECT_EQ(by_serial["PX2-A"].version_after, "2.0.0");
    EXPECT_EQ(by_serial["PX2-A"].image_sha256, image.sha256);
    EXPECT_EQ(by_serial["PX2-B"].outcome, "current");
    EXPECT_EQ(by_serial["PX2-B"].reason, "already 2.0.0");
    EXPECT_EQ(by_serial["PX2-C"].outcome, "failed");
    EXPECT_EQ(by_serial["PX2-C"].error, "refused");
    EXPECT_EQ(by_serial["PX2-C"].stage, "verifying");
    EXPECT_EQ(by_serial["PX2-C"].program, "pell-x2-upgrade station");
    for (const char *suffix : {"", "-wal", "-shm"})
        std::remove((path + suffix).c_str());
}

// A device that stays plugged in after its job is not served again, however often the bus
// changes around it; unplugged and plugged in again it is a new device.
TEST_F(StationTest, AServedDeviceWaitsForItsUnplug)
{
    test_clocks::LockstepClock clock; // the upgrades' pauses cost nothing real
    clock_scope on_clock(clock);
    std::vector<Device *> ports = empty_ports(2);
    const image_info image = test_image("2.0.0");
    StationThread station(config_for(image, nullptr));
    ports[0]->set_serial("STAY");
    ports[0]->plug(Mode::Application);
    ASSERT_TRUE(station.view().wait_for("STAY", 0, kJobTime).has_value());
    ports[1]->set_serial("OTHER");
    ports[1]->plug(Mode::Application); // events and listings while STAY sits there
    ASSERT_TRUE(station.view().wait_for("OTHER", 0, kJobTime).has_value());
    EXPECT_FALSE(station.view().wait_for("STAY", 1, 300ms).has_value());
    ports[0]->unplug();
    ports[0]->plug(Mode::Application);
    const auto again = station.view().wait_for("STAY", 1, kJobTime);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->version_before, "2.0.0");
    station.stop();
}

// ---- what the screen shows ----

struct FitCase {
    const char *text;
    int width;
    const char *shown;
};

TEST(StationScreen, RowsAreCutToTheWidthAndMadeSafe)
{
    const FitCase cases[] = {
        {"1-4.2  PX2-0001  writing  40%", 12, "1-4.2  PX2-0"},
        {"short", 80, "short"},
        {"serial \x1b[2Jevil", 80, "serial \\x1b[2Jevil"},
        {"caf\xc3\xa9 ok", 4, "caf\xc3\xa9"},     // a character is not cut in half
        {"bad \xff byte", 80, "bad \\xff byte"},   // broken UTF-8 shows escaped
        {"cut \xc3", 80, "cut \\xc3"},
    };
    for (const FitCase &c : cases)
        EXPECT_EQ(fit_to_width(c.text, c.width), c.shown) << c.text;
}

TEST(StationScreen, TotalsLineCountsEveryOutcome)
{
    station_totals totals;
    totals.upgraded = 30;
    totals.failed = 2;
    totals.skipped = 4;
    totals.in_progress = 3;
    totals.seconds = 360;
    EXPECT_EQ(station_totals_line(totals),
              "upgraded 30, failed 2, skipped 4, in progress 3, 360 devices per hour");
}

} // namespace

// ---- killed in the middle ----

namespace
{

// A child with its standard output on a pipe; killed (SIGKILL) and reaped when it goes.
class KilledChild
{
  public:
    explicit KilledChild(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            std::vector<char *> argv;
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~KilledChild()
    {
        kill_now();
        if (out_ >= 0)
            close(out_);
    }
    KilledChild(const KilledChild &) = delete;
    KilledChild &operator=(const KilledChild &) = delete;

    // Reads standard output until it holds `lines` whole lines or `timeout` passes.
    std::vector<std::string> read_lines(size_t lines, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (whole_lines().size() < lines && std::chrono::steady_clock::now() < deadline) {
            struct pollfd ready = {out_, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                char chunk[4096];
                const ssize_t n = read(out_, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                text_.append(chunk, size_t(n));
            }
        }
        return whole_lines();
    }
    void kill_now()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // Only lines with their end: a line cut by the kill was never shown whole.
    std::vector<std::string> whole_lines() const
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text_.substr(start, end - start));
        return lines;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

} // namespace

// Every device the station showed as done before a kill -9 has its line in the log, and every
// line of the log is whole. The station is started twice on the same log: the second appends.
TEST_F(StationTest, KilledStationLosesNoFinishedRecord)
{
    upgrade_test::TempFile image(test_image("2.0.0").bytes);
    std::set<std::string> shown;
    for (int run = 0; run < 2; ++run) {
        KilledChild child({PELL_STATION_CHILD, "station", image.path(), "--json", "--log", log_path_});
        const auto lines = child.read_lines(size_t(6 + 3 * run), 120s);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * (run + 1)));
        child.kill_now();
        ASSERT_GE(lines.size(), size_t(6 + 3 * run)) << "the station showed too few devices";
        shown.insert(lines.begin(), lines.end());
    }
    const std::vector<std::string> logged = lines_of(log_path_);
    for (const std::string &line : logged) {
        QJsonParseError error;
        QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "a damaged line: " << line;
    }
    const std::set<std::string> in_log(logged.begin(), logged.end());
    for (const std::string &line : shown)
        EXPECT_EQ(in_log.count(line), 1u) << "shown as done but not in the log: " << line;
}
