// The lock per USB location as the products meet it on the emulated bus: a device whose lock
// another process holds is never asked anything by list, the station or the window, and the lock
// file tells every user who holds it.
#include "cli_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

using namespace cli_kernel;
using hidbus::ChildProcess;

namespace
{

// The lock of the device at `location` on `bus`, held by this test process as another upgrading
// program would hold it: the file locked and its process number in it.
class HeldLock
{
  public:
    HeldLock(const EmulatedBus &bus, const std::string &location)
        : path_(bus.root_dir() + "/pell-x2-" + location + ".lock"),
          fd_(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        const std::string pid = std::to_string(getpid()) + "\n";
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0 &&
                write(fd_, pid.data(), pid.size()) == ssize_t(pid.size());
    }
    ~HeldLock()
    {
        unlink(path_.c_str());
        if (fd_ >= 0)
            close(fd_);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool held() const { return held_; }

  private:
    std::string path_;
    int fd_;
    bool held_ = false;
};

#ifdef PELL_UPGRADER_WINDOW
// The requests' kinds from `from` on, a letter each ("VMMR..."), for messages.
std::string sequence(const std::vector<RequestKind> &all, size_t from)
{
    std::string letters;
    for (size_t i = from; i < all.size(); ++i)
        letters += all[i] == RequestKind::Version ? 'V'
                   : all[i] == RequestKind::Mem   ? 'M'
                   : all[i] == RequestKind::Done  ? 'D'
                                                  : 'x';
    return letters;
}
#endif

const std::string kInUse = "in use by process " + std::to_string(getpid());

// list shows the locked device as in use, and asks only the other one for its version.
TEST(lock, ListShowsALockedDeviceInUseWithoutAskingIt)
{
    EmulatedBus bus;
    EmulatedDevice &locked = bus.add(pell("PX2-LOCKED"), {1, {4, 2}});
    EmulatedDevice &free = bus.add(pell("PX2-FREE"), {1, {4, 3}});
    const HeldLock lock(bus, "1-4.2");
    ASSERT_TRUE(lock.held());

    const hidbus::ChildRun text = run_cli(bus, {"list"}, kListTime);
    EXPECT_TRUE(text.status.exited && text.status.code == 0) << told(text);
    EXPECT_NE(text.out.find(kInUse), std::string::npos) << text.out;
    const hidbus::ChildRun json = run_cli(bus, {"list", "--json"}, kListTime);
    const QJsonObject document = json_document(json);
    EXPECT_EQ(field_text(device_entry(document, "1-4.2"), "in_use_by"), std::to_string(getpid()));
    EXPECT_EQ(field_text(device_entry(document, "1-4.2"), "version"), "null");
    EXPECT_EQ(field_text(device_entry(document, "1-4.3"), "in_use_by"), "null");
    EXPECT_EQ(field_text(device_entry(document, "1-4.3"), "version"), "1.0.0");

    EXPECT_TRUE(locked.requests().empty()) << "a request went into another program's work";
    EXPECT_EQ(free.requests().size(), 2u); // one version query per listing
}

// The station's check for the expected version looks at the lock before it asks.
TEST(lock, TheStationsVersionCheckLooksAtTheLockFirst)
{
    EmulatedBus bus;
    const ImageFile file(make_image(kImagePages, "2.0.0"));
    EmulatedDevice &device = bus.add(pell("PX2-LOCKED"), {1, {4, 2}});
    const HeldLock lock(bus, "1-4.2");
    ASSERT_TRUE(lock.held());
    ChildProcess station;
    ASSERT_TRUE(station.start(
        {PELL_UPGRADE_CLI, "station", file.path(), "--json", "--expect-version", "2.0.0"},
        child_env(bus)));
    ASSERT_TRUE(station.wait_for_output("\"outcome\"", kUpgradeTime)) << station.err();
    const hidbus::ExitStatus status = station.stop(SIGTERM, 30s);
    EXPECT_TRUE(status.exited && status.code == 1) << hidbus::describe(status);
    EXPECT_NE(station.out().find("\"reason\":\"" + kInUse + "\""), std::string::npos)
        << station.out();
    EXPECT_TRUE(device.requests().empty()) << "a request went into another program's work";
}

// Made under a umask that would keep it private, the lock file still tells every user who holds
// the device (else another user's program would take a lock of its own elsewhere).
TEST(lock, TheLockFileIsReadableByEveryUserWhateverTheUmask)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs));
    const mode_t kept = umask(077);
    ChildProcess upgrade;
    const bool started = upgrade.start({PELL_UPGRADE_CLI, "upgrade", file.path()}, child_env(bus));
    umask(kept);
    ASSERT_TRUE(started) << upgrade.error();
    const std::string path = bus.root_dir() + "/pell-x2-" + device.location() + ".lock";
    struct stat st = {};
    const auto deadline = std::chrono::steady_clock::now() + kUpgradeTime;
    while (stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "no lock file appeared";
    EXPECT_EQ(st.st_mode & 0444, 0444u) << std::oct << (st.st_mode & 0777);
    const hidbus::ExitStatus status = upgrade.finish(kUpgradeTime);
    EXPECT_TRUE(status.exited && status.code == 0) << hidbus::describe(status) << upgrade.err();
    expect_upgraded(device, image);
}

#ifdef PELL_UPGRADER_WINDOW
// The window watches a device while the command line upgrades it: the window sends nothing
// between the command line's first request and its last, the upgrade succeeds, and the window
// takes the device back afterwards.
TEST(lock, TheWindowStandsAsideWhileTheCommandLineUpgrades)
{
    EmulatedBus bus;
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs));
    ChildProcess window;
    ASSERT_TRUE(window.start({PELL_UPGRADER_WINDOW}, child_env(bus, {"QT_QPA_PLATFORM=offscreen"}),
                             ChildProcess::Output::Terminal))
        << window.error();
    ASSERT_TRUE(window.wait_for_output("Pell found", 20s)) << window.out() << window.err();
    ASSERT_TRUE(device.wait_for_requests(4, 20s)); // its version query and keep-alives
    const size_t window_before = device.requests().size();

    const hidbus::ChildRun upgrade = run_cli(bus, {"upgrade", file.path()}, kUpgradeTime);
    EXPECT_TRUE(upgrade.status.exited && upgrade.status.code == 0) << told(upgrade);
    expect_upgraded(device, image);
    // The command line's own requests from its version query to its done request hold no
    // keep-alive (a mem query to the application; the bootloader's geometry query is its own).
    const std::vector<hidbus::SeenRequest> seen = device.requests();
    const std::vector<RequestKind> all = kinds(seen);
    const auto done = std::find(all.begin() + long(window_before), all.end(), RequestKind::Done);
    ASSERT_NE(done, all.end());
    const size_t first = size_t(
        std::find(all.begin() + long(window_before), done, RequestKind::Version) - all.begin());
    for (size_t i = first; i < size_t(done - all.begin()); ++i)
        EXPECT_FALSE(seen[i].request.kind == RequestKind::Mem &&
                     seen[i].request.mode == Mode::Application)
            << "the window's keep-alive went into the upgrade: " << sequence(all, window_before);

    // Released: the window finds it again and asks its (new) version.
    ASSERT_TRUE(device.wait_for_requests(all.size() + 2, 20s)) << window.out();
    EXPECT_EQ(device.requests()[all.size()].request.kind, RequestKind::Version);
    const hidbus::ExitStatus status = window.stop(SIGTERM, 10s);
    EXPECT_EQ(status.signal, SIGTERM) << hidbus::describe(status) << "\n" << window.err();
}
#endif

} // namespace
