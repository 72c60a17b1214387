// Several Pell x2 on one bus: an upgrade follows its own device through both reboots and never
// opens, writes to or tells "done" to another one; several upgrades run at once on their own
// threads and devices.
#include "upgrade_fixture.h"

#include "common/test_clock.h"
#include "support/console.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace upgrade_test;
using pellsim::Device;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

// Copies what the simulated device tells of itself into fixed-size fields. snprintf cuts a text
// that is too long and still terminates it. An empty location or serial stays an empty string,
// which open_exactly reads as "not told".
dev_identity identity_of(const Device &device)
{
    dev_identity who{};
    snprintf(who.location, sizeof who.location, "%s", device.location().c_str());
    snprintf(who.serial, sizeof who.serial, "%s", device.serial().c_str());
    return who;
}

// Opens exactly `device`, whatever else is on the bus; one that cannot be told apart by what it
// tells of itself must be listed first.
dev_handle *open_exactly(const Device &device)
{
    const dev_identity who = identity_of(device);
    // With neither text known there is nothing to search for, so the search is skipped.
    dev_handle *handle = who.location[0] || who.serial[0] ? usb_init_identity(&who) : nullptr;
    // A known location that is not found ends in null, so the test stops instead of upgrading a
    // neighbour. Without a location, a failed search falls back to usb_init.
    return handle || who.location[0] ? handle : usb_init();
}

// Holds references, and delayed callbacks in the table capture the scene by reference, so those
// must fire before the test body returns.
struct Scene {
    Device &a; // the device upgraded
    Device &b; // a bystander
};

// One row of the table, filled by position, so the order of the fields matters. A null callback is
// skipped. arrange runs before B's request list is cleared, at_start after it.
struct FollowCase {
    const char *name;
    std::function<void(Scene &)> arrange;          // before A is opened
    std::function<void(Scene &)> at_start;         // as the upgrade starts
    std::function<void(Scene &, int)> on_progress; // while A's pages are written
    int result;
    const char *message; // a level-1 text of fixed words that must appear, or null
    upgrade_error error;
    const char *reason; // the job's, whole; null after a success
};

// The progress callback gets a single context pointer, so the scene and the row's function travel
// together in this struct.
struct Hooks {
    Scene *scene;
    std::function<void(Scene &, int)> on_progress;
};

void progress_hook(int percent, void *context)
{
    auto *hooks = static_cast<Hooks *>(context);
    if (hooks->on_progress)
        hooks->on_progress(*hooks->scene, percent);
}

class TwoDevices : public ::testing::TestWithParam<FollowCase>
{
  protected:
    // A gets a location and a serial here; B is added in the test body, one port further on, so
    // that a row can blank or duplicate either of them.
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_location("1-4.2");
        pellsim::first_device().set_serial("PX2-000A");
    }
};

// Runs one row: arrange the bus, open A, run the upgrade, then check the result on A and that B
// stayed untouched. The upgrade takes over the handle, so the test does not close it and checks
// for zero open handles instead.
TEST_P(TwoDevices, OnlyTheFollowedDeviceIsTouched)
{
    const FollowCase &row = GetParam();
    Device &a = pellsim::first_device();
    Device &b = pellsim::add_device("1-4.3", "PX2-000B", Mode::Application);
    Scene scene{a, b};
    const std::vector<uint8_t> image = make_image(12 * PAGE, "2.0.0");
    TempFile file(image);
    StdoutCapture out;
    StderrCapture err;
    if (row.arrange)
        row.arrange(scene);
    dev_handle *handle = open_exactly(a);
    ASSERT_NE(handle, nullptr);
    // Whatever reached B during the arranging or the opening is dropped here, so the later check
    // on B covers the upgrade alone. A's list is kept as it is.
    b.clear_requests();
    Hooks hooks{&scene, row.on_progress};
    if (row.at_start)
        row.at_start(scene);

    upgrade_job job;
    upgrade_job_init(&job, &hooks, progress_hook);
    const int result = upgrade_run(&job, handle, file.path());
    // The texts are fetched while the captures still hold, and the streams are restored before the
    // first EXPECT so that failure messages reach the real output.
    const std::string console = out.text();
    const std::string log = err.text();
    out.restore();
    err.restore();

    EXPECT_EQ(result, row.result) << log;
    EXPECT_EQ(job.error, row.error);
    // The whole text is compared, and a null reason in the row means that the job must leave its
    // reason empty.
    EXPECT_EQ(job.reason, std::string(row.reason ? row.reason : ""));
    // A refusal for want of an identity must come before the reset request: once A reboots, there
    // would be no way to find it again.
    if (row.error == UPGRADE_ERR_NOT_FOLLOWED) {
        EXPECT_TRUE(a.requests().empty()) << "refused only after something was sent";
    }
    if (row.message) {
        EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
    EXPECT_TRUE(b.requests().empty()) << "the bystander was sent a request";
    EXPECT_FALSE(b.done_received());
    EXPECT_TRUE(b.flash().empty());
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
    // The success line and the "done" request go together: a success needs both and the exact
    // image in A's flash, a failure must show neither.
    if (result == 0) {
        EXPECT_EQ(a.flash(), image);
        EXPECT_TRUE(a.done_received());
        EXPECT_NE(console.find("Upgrade Successfull"), std::string::npos);
    } else {
        EXPECT_FALSE(a.done_received());
        EXPECT_EQ(console.find("Upgrade Successfull"), std::string::npos);
    }
}

const char *const NEITHER_TOLD =
    "the device could not be followed through its reboots: it tells neither its USB location nor "
    "its serial number and another Pell x2 is on the bus";

// AComesBackAfterThePause uses 2600 ms, longer than the two-second reboot pause, so A is still
// missing when the pause ends. In SameSerialElsewhere both devices tell the same serial, and the
// differing locations must decide.
const FollowCase FOLLOW[] = {
    {"BListedFirst", [](Scene &s) { s.a.plug(Mode::Application); }, nullptr, nullptr, 0, nullptr,
     UPGRADE_OK, nullptr},
    {"AComesBackAfterThePause", [](Scene &s) { s.a.set_reboot_delay_ms(2600); }, nullptr, nullptr,
     0, nullptr, UPGRADE_OK, nullptr},
    {"BPluggedDuringTheWrite", [](Scene &s) { s.b.unplug(); }, nullptr,
     [](Scene &s, int percent) {
         // Twelve pages go out three at a time, which gives 0, 25, 50, 75 and 100 percent. B is
         // plugged in at 50, and the attached() test keeps the later calls from plugging it again.
         if (percent >= 50 && !s.b.attached())
             s.b.plug(Mode::Application);
     },
     0, nullptr, UPGRADE_OK, nullptr},
    {"AStaysInItsBootloader", nullptr, nullptr,
     [](Scene &s, int percent) {
         // 100 percent is reported before the final reset, so the steps below take effect on that
         // reboot and not on the one into the bootloader.
         if (percent != 100)
             return;
         // After the final reset A comes back, but in its bootloader.
         s.a.set_never_return(true);
         // 800 ms is shorter than the reboot pause, so A is already back, in the wrong mode, when
         // the search for the application starts.
         after_test_ms(800, [&s] { s.a.plug(Mode::Bootloader); });
     },
     -1, "Device not found", UPGRADE_ERR_APPLICATION_LOST,
     "the new application did not come up within 10 s: not found"},
    {"BAppearsInItsBootloaderWhileARebootsIntoIts",
     [](Scene &s) {
         // B turns up in its bootloader after 300 ms and A takes 1200 ms to reboot, so B is the
         // first bootloader on the bus and must still be passed over.
         s.b.unplug();
         s.a.set_reboot_delay_ms(1200);
     },
     [](Scene &s) { after_test_ms(300, [&s] { s.b.plug(Mode::Bootloader); }); }, nullptr, 0,
     nullptr, UPGRADE_OK, nullptr},
    {"SameSerialElsewhere", [](Scene &s) { s.b.set_serial(s.a.serial()); }, nullptr, nullptr, 0,
     nullptr, UPGRADE_OK, nullptr},
    {"NoLocationButASerial",
     [](Scene &s) {
         // With both locations blank, the different serials are all that tells the two apart.
         s.a.set_location("");
         s.b.set_location("");
         s.a.plug(Mode::Application); // listed after B
     },
     nullptr, nullptr, 0, nullptr, UPGRADE_OK, nullptr},
    {"NothingKnownOfEither",
     [](Scene &s) {
         for (Device *device : {&s.a, &s.b}) {
             device->set_location("");
             device->set_serial("");
         }
     },
     nullptr, nullptr, -1, nullptr, UPGRADE_ERR_NOT_FOLLOWED, NEITHER_TOLD},
    {"NothingKnownAndAnotherInItsBootloader",
     [](Scene &s) {
         // B still tells its location and serial, but A tells nothing that could rule B out, so
         // the upgrade is refused.
         s.a.set_location("");
         s.a.set_serial("");
     },
     [](Scene &s) { s.b.plug(Mode::Bootloader); }, nullptr, -1, nullptr, UPGRADE_ERR_NOT_FOLLOWED,
     NEITHER_TOLD},
    {"SerialSharedWithoutLocations",
     [](Scene &s) {
         // A shared serial identifies neither device once the locations are gone.
         s.a.set_location("");
         s.b.set_location("");
         s.b.set_serial(s.a.serial());
     },
     nullptr, nullptr, -1, nullptr, UPGRADE_ERR_NOT_FOLLOWED,
     "the device could not be followed through its reboots: it tells no USB location and another "
     "Pell x2 without one has the same serial number"},
    // B is listed first when A comes back; the serial alone must not take it.
    {"LocatedDeviceWithTheSameSerialIsNotTaken",
     [](Scene &s) {
         s.a.set_location("");
         s.b.set_serial(s.a.serial());
     },
     nullptr, nullptr, 0, nullptr, UPGRADE_OK, nullptr},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, TwoDevices, ::testing::ValuesIn(FOLLOW),
                         [](const ::testing::TestParamInfo<FollowCase> &info) {
                             return std::string(info.param.name);
                         });

// Refused before anything reached the device: not even the reset request.
TEST(TwoDevicesUnknown, RefusedBeforeAnythingIsSent)
{
    pellsim::reset();
    pellsim::set_fast_reads(true);
    Device &a = pellsim::first_device();
    Device &b = pellsim::add_device("", "", Mode::Application);
    a.set_location("");
    a.set_serial("");
    TempFile file(make_image(4 * PAGE));
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_exactly(a);
    ASSERT_NE(handle, nullptr);
    // Cleared after the opening, so that an empty list below means the upgrade itself sent
    // nothing.
    a.clear_requests();

    EXPECT_EQ(firmware_upgrade(handle, file.path(), nullptr, nullptr), -1);
    EXPECT_TRUE(a.requests().empty());
    EXPECT_TRUE(b.requests().empty());
    EXPECT_EQ(pellsim::open_handles(), 0);
}

// ---- several upgrades at once ----

struct Outcome {
    // Neither 0 nor -1, so an outcome that no thread filled in fails both kinds of check.
    int result = -2;
    upgrade_job job{};
    std::string trace;
};

// Thread body: opens its device, upgrades it and keeps the console text in a temporary stream of
// its own. The trace is read back before the stream is closed.
void upgrade_on_this_thread(const Device &device, const char *path, Outcome &outcome)
{
    FILE *trace = std::tmpfile();
    console_scope scope(trace);
    upgrade_job_init(&outcome.job, nullptr, nullptr);
    // Set after upgrade_job_init so that the initialisation cannot overwrite it.
    outcome.job.console = trace;
    outcome.result = upgrade_run(&outcome.job, open_exactly(device), path);
    outcome.trace = read_whole_stream(trace);
    std::fclose(trace);
}

TEST(ParallelUpgrades, EachDeviceGetsItsOwnImageAndOneFailureLeavesTheOthers)
{
    constexpr int kDevices = 4;
    constexpr int kFailing = 2;
    pellsim::reset();
    pellsim::set_fast_reads(true);
    std::vector<Device *> devices = {&pellsim::first_device()};
    for (int i = 1; i < kDevices; ++i)
        devices.push_back(&pellsim::add_device("2-" + std::to_string(i + 1),
                                               "PX2-PAR" + std::to_string(i), Mode::Application));
    // Device 2 alone refuses its verify request; the other three must finish regardless.
    devices[kFailing]->inject(Fault::NegativeStatus, RequestKind::Verify);
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TempFile>> files;
    for (int i = 0; i < kDevices; ++i) {
        // The images have 3, 6, 9 and 12 pages and versions 3.0.0 to 3.0.3, so a mix-up between
        // threads shows in size and content.
        images.push_back(make_image(size_t(3 + 3 * i) * PAGE, "3.0." + std::to_string(i)));
        files.push_back(std::make_unique<TempFile>(images.back(), "_" + std::to_string(i)));
    }
    // Sized before the threads start, because they hold references to the elements and a
    // reallocation would leave those dangling.
    std::vector<Outcome> outcomes(kDevices);
    StderrCapture err;
    StdoutCapture out;

    std::vector<std::thread> threads;
    // std::thread copies its arguments, hence cref and ref. The path pointers stay valid because
    // files outlives the joins.
    for (int i = 0; i < kDevices; ++i)
        threads.emplace_back(upgrade_on_this_thread, std::cref(*devices[i]), files[i]->path(),
                             std::ref(outcomes[i]));
    for (std::thread &thread : threads)
        thread.join();
    out.restore();
    err.restore();

    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const Outcome &outcome = outcomes[i];
        EXPECT_STREQ(outcome.job.device.location, devices[i]->location().c_str());
        // Every trace is whole and its own: one outcome line, the device's own report.
        EXPECT_NE(outcome.trace.find("serial_number: " + devices[i]->serial()), std::string::npos);
        if (i == kFailing) {
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(outcome.job.error, UPGRADE_ERR_VERIFY);
            EXPECT_FALSE(devices[i]->done_received());
            EXPECT_TRUE(
                appears_in_order(outcome.trace, {"Uploading Firmware\n", "Upgrade Failed\n"}));
            continue;
        }
        EXPECT_EQ(outcome.result, 0) << outcome.job.reason;
        EXPECT_EQ(outcome.job.error, UPGRADE_OK);
        EXPECT_TRUE(devices[i]->flash() == images[i]) << "another image was written";
        EXPECT_TRUE(devices[i]->done_received());
        EXPECT_TRUE(appears_in_order(
            outcome.trace, {"Uploading Firmware\n", "Setting Flag\n", "Upgrade Successfull\n"}));
        EXPECT_EQ(outcome.trace.find("Upgrade Failed"), std::string::npos);
    }
    EXPECT_EQ(pellsim::open_handles(), 0);
}

} // namespace
