// pell-x2-upgrade as a station and with upgrade --wait, linked with the real hidapi and libudev,
// on emulated Pell x2 devices whose arrivals and departures reach it as udev events.
#include "bus_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

using hidbus::ChildProcess;
using hidbus::EmulatedBus;
using hidbus::EmulatedDevice;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

constexpr size_t kPage = 128;
constexpr size_t kImagePages = 96;
constexpr size_t kFullAppPages = 448; // the model's whole application area: the longest write
constexpr int kRebootDelayMs = 100;
// An upgrade takes about 5 s (two 2-s pauses); a sanitized run on a loaded machine far longer.
constexpr auto kUpgradeTime = 100s;

std::vector<uint8_t> make_image(const std::string &version, size_t pages = kImagePages)
{
    std::vector<uint8_t> image(pages * kPage);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i * 7 + (i >> 7)) % 0xFF);
    const std::string marker = "PELLX2-VERSION=" + version;
    std::copy(marker.begin(), marker.end(), image.begin() + 16);
    image[16 + marker.size()] = 0;
    return image;
}

// A file of the test's own, removed when the object goes.
class TestFile
{
  public:
    TestFile(const std::string &name, const std::vector<uint8_t> &bytes)
        : path_(::testing::TempDir() + "pell_station_" + std::to_string(getpid()) + "_" + name)
    {
        std::FILE *file = std::fopen(path_.c_str(), "wb");
        if (file && !bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (file)
            std::fclose(file);
    }
    ~TestFile() { std::remove(path_.c_str()); }
    TestFile(const TestFile &) = delete;
    TestFile &operator=(const TestFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Waits until the child's standard error holds `text`; false on time-out.
bool wait_for_err(const ChildProcess &child, const std::string &text,
                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Three devices plugged in one after another while the station runs, the first one unplugged
// and plugged in again: four plug-ins, four upgrades, each in the log.
TEST(station, UpgradesEachPlugInOnce)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image("2.0.0");
    TestFile file("image.bin", image);
    TestFile log("station.log", {});
    ChildProcess station;
    // A settle span shorter than the two upgrades between the first device's job and its
    // unplug: its return is a new plug-in, whatever the pace of the upgrades.
    ASSERT_TRUE(station.start({PELL_UPGRADE_CLI, "station", file.path(), "--json", "--log",
                               log.path(), "--settle", "0.2"},
                              child_env(bus)))
        << station.error();
    std::vector<EmulatedDevice *> devices;
    const std::vector<std::string> serials = {"PX2-A", "PX2-B", "PX2-C"};
    for (size_t i = 0; i < serials.size(); ++i) {
        devices.push_back(&bus.add(pell(serials[i], Mode::Application, kRebootDelayMs),
                                   {1, {int(i) + 1}}));
        ASSERT_TRUE(wait_for_count(station, serial_field(serials[i]), 1, kUpgradeTime))
            << told(station, {});
    }
    devices[0]->unplug();
    devices[0]->plug(Mode::Application);
    ASSERT_TRUE(wait_for_count(station, serial_field("PX2-A"), 2, kUpgradeTime))
        << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    ASSERT_TRUE(bus.error().empty()) << bus.error();
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    EXPECT_EQ(occurrences(station.out(), "\"outcome\":\"upgraded\""), 4u) << station.out();
    EXPECT_EQ(verifies(*devices[0]), 2u);
    EXPECT_EQ(verifies(*devices[1]), 1u);
    EXPECT_EQ(verifies(*devices[2]), 1u);
    std::ifstream logged(log.path());
    const std::string log_text((std::istreambuf_iterator<char>(logged)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(log_text, station.out()); // the same lines, in the same order
}

// A device that failed stays listed, with its port, serial and reason, after its port served
// the next device, and in the summary at the end: on a terminal and off one.
struct FailureListCase {
    const char *name;
    ChildProcess::Output output;
    const char *next_served; // what shows that the port served the next plug-in
};

const FailureListCase kFailureListCases[] = {
    {"Terminal", ChildProcess::Output::Terminal, "upgraded 1,"},
    {"Pipe", ChildProcess::Output::Pipe, "PX2-FAIL: upgraded"},
};

void PrintTo(const FailureListCase &c, std::ostream *out)
{
    *out << c.name;
}

class StationFailures : public ::testing::TestWithParam<FailureListCase>
{
};

TEST_P(StationFailures, StayListedUntilTheStationEnds)
{
    const FailureListCase &c = GetParam();
    EmulatedBus bus;
    TestFile file("image.bin", make_image("2.0.0"));
    ChildProcess station;
    // A short settle span: the replug below comes sooner than the default span, which would
    // take it for the same plug-in.
    ASSERT_TRUE(station.start({PELL_UPGRADE_CLI, "station", file.path(), "--color=never",
                               "--settle", "0.2"},
                              child_env(bus, {"TERM=xterm"}), c.output))
        << station.error();
    auto port = pell("PX2-FAIL", Mode::Application, kRebootDelayMs);
    port->model().inject(pellsim::Fault::NegativeStatus, RequestKind::Verify, 1);
    EmulatedDevice &device = bus.add(std::move(port), {1, {1}});
    ASSERT_TRUE(wait_for_count(station, "failed: ", 1, kUpgradeTime)) << told(station, {});
    // Past the settle span before the pull: a listing taken as the device leaves may still see
    // it, and within the span that is the same plug-in coming back.
    std::this_thread::sleep_for(500ms);
    device.unplug(); // the operator plugs it in again: the same port serves it anew
    std::this_thread::sleep_for(500ms); // as a hand takes
    device.plug(Mode::Application);
    ASSERT_TRUE(wait_for_count(station, c.next_served, 1, kUpgradeTime)) << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);

    EXPECT_TRUE(status.exited && status.code == 1) << told(station, status);
    const std::string out = station.out();
    const size_t totals = out.rfind("upgraded 1, failed");
    ASSERT_NE(totals, std::string::npos) << out;
    const std::string failure = "failed 1-1 PX2-FAIL: the verify request failed";
    EXPECT_NE(out.find(failure, totals), std::string::npos)
        << "the last screen does not list the failure:\n" << out.substr(totals);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StationFailures, ::testing::ValuesIn(kFailureListCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The first signal: no new device, but the upgrade under way ends as it would have.
TEST(station, FirstSignalLetsTheRunningUpgradeFinish)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image("2.0.0");
    TestFile file("image.bin", image);
    EmulatedDevice &device = bus.add(pell("PX2-RUN", Mode::Application, kRebootDelayMs));
    ChildProcess station;
    ASSERT_TRUE(station.start({PELL_UPGRADE_CLI, "station", file.path()}, child_env(bus)))
        << station.error();
    ASSERT_TRUE(station.wait_for_output("PX2-RUN: writing", kUpgradeTime)) << told(station, {});
    station.send(SIGTERM);
    ASSERT_TRUE(wait_for_err(station, "stopping", 30s)) << told(station, {});
    EmulatedDevice &late = bus.add(pell("PX2-LATE", Mode::Application, kRebootDelayMs),
                                   {1, {5}});
    const hidbus::ExitStatus status = station.finish(kUpgradeTime);
    EXPECT_TRUE(status.exited && status.code == 0) << told(station, status);
    EXPECT_NE(station.out().find("PX2-RUN: upgraded 2.0.0"), std::string::npos) << station.out();
    EXPECT_NE(station.out().find("upgraded 1, failed 0"), std::string::npos) << station.out();
    EXPECT_TRUE(device.flash() == image);
    EXPECT_TRUE(late.requests().empty()) << "a device that came after the signal was touched";
}

// A second signal aborts the upgrade before its next write; the device waits in its bootloader.
TEST(station, SecondSignalAbortsTheRunningUpgrade)
{
    EmulatedBus bus;
    TestFile file("image.bin", make_image("2.0.0", kFullAppPages));
    EmulatedDevice &device = bus.add(pell("PX2-ABORT", Mode::Application, kRebootDelayMs));
    ChildProcess station;
    ASSERT_TRUE(station.start({PELL_UPGRADE_CLI, "station", file.path()}, child_env(bus)))
        << station.error();
    ASSERT_TRUE(station.wait_for_output("PX2-ABORT: writing", kUpgradeTime))
        << told(station, {});
    station.send(SIGTERM);
    // Two signals sent at once may arrive as one: the second goes once the first was taken.
    ASSERT_TRUE(wait_for_err(station, "stopping", 30s)) << told(station, {});
    const hidbus::ExitStatus status = station.stop(SIGTERM, kUpgradeTime);
    EXPECT_TRUE(status.exited && status.code == 1) << told(station, status);
    EXPECT_NE(station.out().find("PX2-ABORT: failed"), std::string::npos) << station.out();
    EXPECT_FALSE(device.verified());
    EXPECT_TRUE(device.wait_for_presence(true, Mode::Bootloader, 1s));
}

TEST(wait, ADeviceThatComesLaterIsUpgraded)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image("2.0.0");
    TestFile file("image.bin", image);
    ChildProcess upgrade;
    ASSERT_TRUE(upgrade.start({PELL_UPGRADE_CLI, "upgrade", file.path(), "--wait=120"},
                              child_env(bus)))
        << upgrade.error();
    ASSERT_TRUE(wait_for_err(upgrade, "waiting for the Pell x2", 30s)) << upgrade.err();
    std::this_thread::sleep_for(2s);
    EmulatedDevice &device = bus.add(pell("PX2-LATE", Mode::Application, kRebootDelayMs));
    const hidbus::ExitStatus status = upgrade.finish(kUpgradeTime);
    EXPECT_TRUE(status.exited && status.code == 0) << told(upgrade, status);
    EXPECT_TRUE(device.flash() == image);
    EXPECT_TRUE(device.done_received());
}

TEST(wait, ATimeOutEndsWithNoDevice)
{
    EmulatedBus bus;
    TestFile file("image.bin", make_image("2.0.0"));
    const auto started = std::chrono::steady_clock::now();
    const hidbus::ChildRun run = hidbus::run_child(
        {PELL_UPGRADE_CLI, "upgrade", file.path(), "--wait=1"}, child_env(bus), 60s);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(run.status.exited && run.status.code == 3)
        << hidbus::describe(run.status) << run.err;
    EXPECT_GE(waited, 1s);
    EXPECT_NE(run.err.find("no Pell x2 on the bus"), std::string::npos) << run.err;
}

TEST(wait, CtrlCEndsAnEndlessWait)
{
    EmulatedBus bus;
    TestFile file("image.bin", make_image("2.0.0"));
    ChildProcess upgrade;
    ASSERT_TRUE(upgrade.start({PELL_UPGRADE_CLI, "upgrade", file.path(), "--wait"},
                              child_env(bus)))
        << upgrade.error();
    ASSERT_TRUE(wait_for_err(upgrade, "waiting for the Pell x2", 30s)) << upgrade.err();
    const hidbus::ExitStatus status = upgrade.stop(SIGINT, 30s);
    EXPECT_TRUE(status.exited && status.code == 130) << told(upgrade, status);
}

} // namespace
