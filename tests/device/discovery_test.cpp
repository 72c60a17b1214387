// Finding the device on the bus, what is printed about it, its handle's life, and the wait for
// a device that is rebooting.
#include "common/test_clock.h"
#include "device_fixture.h"

#include <chrono>
#include <climits>
#include <string>
#include <vector>

namespace
{

using pellsim::Ghost;
using pellsim::Mode;

std::string device_report(const std::string &pid, const std::string &path,
                          const std::string &product, const std::string &release,
                          int interface_number)
{
    return "Device Used\n"
           "  type: 20a0 " +
           pid + "\n  path: " + path +
           "\n"
           "  serial_number: PX2-0001\n"
           "  Manufacturer: Vanto\n"
           "  Product:      " +
           product + "\n  Release:      " + release +
           "\n"
           "  Interface:    " +
           std::to_string(interface_number) +
           "\n"
           "  Usage Page:   65280\n"
           "  Usage:        1\n";
}

std::string app_report(int interface_number = 0)
{
    return device_report("0008", pellsim::first_device().path(), "Pell x2", "100", interface_number);
}

std::string boot_report()
{
    return device_report("0007", pellsim::first_device().path(), "Pell x2 Bootloader", "104", 0);
}

std::string ghost_path(int index)
{
    return "/dev/hidraw-sim" + std::to_string(index + 1);
}

// ---- usb_init ----

struct InitCase {
    const char *name;
    Mode mode;
    int handle_mode;
    const char *found_line;
};

class UsbInit : public SimDeviceTest, public ::testing::WithParamInterface<InitCase>
{
};

TEST_P(UsbInit, PrintsTheDeviceReportAndSetsTheMode)
{
    const InitCase &init = GetParam();
    pellsim::first_device().plug(init.mode);
    StdoutCapture out;

    handle_ = usb_init();

    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(handle_->mode, init.handle_mode);
    const std::string report = init.mode == Mode::Application ? app_report() : boot_report();
    EXPECT_EQ(out.text(), report + init.found_line);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UsbInit,
    ::testing::Values(InitCase{"application", Mode::Application, DEV_MODE_APP, "Pell found\n"},
                      InitCase{"bootloader", Mode::Bootloader, DEV_MODE_BOOT,
                               "Pell Found [DFU Mode]\n"}),
    [](const ::testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

TEST_F(SimDeviceTest, UsbInitPrefersTheBootloaderWhereverItIsListed)
{
    Ghost boot;
    boot.pid = 0x0007;
    boot.interface_number = 0;
    boot.opens = true;
    boot.before_device = false; // the application is listed first
    pellsim::add_ghost(boot);
    StdoutCapture out;

    handle_ = usb_init();

    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(handle_->mode, DEV_MODE_BOOT);
    const std::string text = out.text();
    EXPECT_TRUE(contains(text, "  type: 20a0 0007\n  path: " + ghost_path(0) + "\n")) << text;
    EXPECT_FALSE(contains(text, "0008")) << text;
    EXPECT_TRUE(contains(text, "Pell Found [DFU Mode]\n")) << text;
}

struct NothingCase {
    const char *name;
    bool other_device_on_bus;
};

class NothingFound : public SimDeviceTest, public ::testing::WithParamInterface<NothingCase>
{
};

TEST_P(NothingFound, UsbInitSaysSoAndNamesBothIdentities)
{
    pellsim::first_device().unplug();
    if (GetParam().other_device_on_bus) {
        Ghost keyboard;
        keyboard.vid = 0x046D;
        keyboard.pid = 0xC31C;
        keyboard.opens = true;
        pellsim::add_ghost(keyboard);
    }
    LogLevelScope verbose(5);
    StdoutCapture out;
    StderrCapture err;

    EXPECT_EQ(usb_init(), nullptr);

    EXPECT_EQ(out.text(), "no device found\n");
    const std::string log = err.text();
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "Device 20A0:7 not found")) << log;
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "Device 20A0:8 not found")) << log;
    EXPECT_TRUE(has_log_line(log, "[V]", "dev_open", "no device found")) << log;
    EXPECT_TRUE(contains(log, "[I] bootloader not found\n")) << log;
    EXPECT_TRUE(contains(log, "[I] main device not found\n")) << log;
    EXPECT_EQ(contains(log, "[I] error, device list couldn't enumerate\n"),
              !GetParam().other_device_on_bus)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Buses, NothingFound,
                         ::testing::Values(NothingCase{"empty_bus", false},
                                           NothingCase{"unrelated_device", true}),
                         [](const ::testing::TestParamInfo<NothingCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(SimDeviceTest, DebugLinesGiveTheOpenedDeviceStrings)
{
    LogLevelScope debug(4);
    StderrCapture err;

    ASSERT_NE(open(), nullptr);

    const std::string log = err.text();
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "Manufacturer String: Vanto")) << log;
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "Product String: Pell x2")) << log;
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "Serial Number String: PX2-0001")) << log;
    EXPECT_TRUE(has_log_line(log, "[D]", "hid_dev_open", "")) << log;
}

// ---- matching and opening ----

struct InterfaceCase {
    const char *name;
    int32_t iface;
    bool found;
    const char *path; // of the entry that must be opened
    int interface_number;
};

class InterfaceMatch : public SimDeviceTest, public ::testing::WithParamInterface<InterfaceCase>
{
};

// The device sits on interface 0; an auxiliary interface 1 of the same identity is listed first.
TEST_P(InterfaceMatch, OpensOnlyTheWantedInterface)
{
    const InterfaceCase &match = GetParam();
    Ghost auxiliary;
    auxiliary.interface_number = 1;
    auxiliary.opens = true;
    pellsim::add_ghost(auxiliary);
    StdoutCapture out;

    const dev_id id{0x20A0, 0x0008, match.iface};
    handle_ = dev_open(&id);

    ASSERT_EQ(handle_ != nullptr, match.found);
    if (!match.found) {
        EXPECT_EQ(out.text(), "");
        return;
    }
    const std::string text = out.text();
    EXPECT_TRUE(contains(text, std::string("  path: ") + match.path + "\n")) << text;
    EXPECT_TRUE(contains(text, "  Interface:    " + std::to_string(match.interface_number)))
        << text;
    EXPECT_EQ(handle_->id->iface, match.iface);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceMatch,
    ::testing::Values(InterfaceCase{"any", -1, true, "/dev/hidraw-sim1", 1},
                      InterfaceCase{"device_interface", 0, true, "/dev/hidraw-sim0", 0},
                      InterfaceCase{"auxiliary_interface", 1, true, "/dev/hidraw-sim1", 1},
                      InterfaceCase{"absent_interface", 2, false, "", 0}),
    [](const ::testing::TestParamInfo<InterfaceCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(SimDeviceTest, EntryThatFailsToOpenIsReportedAndTheNextOneIsTried)
{
    Ghost broken;
    broken.interface_number = 1;
    broken.opens = false;
    pellsim::add_ghost(broken);
    StdoutCapture out;

    handle_ = dev_open(&PELL_APP_ID);

    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(out.text(), "could not open device:\n"
                          "  Manufacturer: Vanto\n"
                          "  Product:      Pell x2 auxiliary interface\n"
                          "  Release:      100\n"
                          "  Interface:    1\n" +
                              app_report());
}

TEST_F(SimDeviceTest, HandleHasItsOperationsAndItsOwnCopyOfTheIdentity)
{
    dev_id id{0x20A0, 0x0008, 0};
    StdoutCapture out;
    handle_ = dev_open(&id);
    ASSERT_NE(handle_, nullptr);
    id.pid = 0x1234; // the caller's record may change or die

    EXPECT_NE(handle_->dev, nullptr);
    EXPECT_EQ(handle_->send_packet, hid_send_packet);
    EXPECT_EQ(handle_->recv_packet, hid_recv_packet);
    EXPECT_EQ(handle_->discard, hid_discard_pending);
    EXPECT_EQ(handle_->unused_slot2, nullptr);
    EXPECT_EQ(handle_->flush, hid_flush);
    EXPECT_EQ(handle_->close, hid_dev_close);
    EXPECT_EQ(handle_->send_cmd, hid_send_cmd);
    ASSERT_NE(handle_->id, &id);
    EXPECT_EQ(handle_->id->vid, 0x20A0);
    EXPECT_EQ(handle_->id->pid, 0x0008);
    EXPECT_EQ(handle_->id->iface, 0);
}

// ---- draining and closing ----

TEST_F(SimDeviceTest, StaleInputIsDrainedOnOpenAndByFlush)
{
    pellsim::first_device().set_flood_on_open(40);
    ASSERT_NE(open(), nullptr);
    pellsim::first_device().set_silent(true);
    uint8_t buf[CMD_BUF_SIZE];
    StderrCapture err;

    EXPECT_EQ(handle_->recv_packet(handle_, buf, sizeof buf), -1) << "stale reports were left";

    std::vector<uint8_t> stale(65, 0x00);
    stale[1] = 0x02;
    for (int i = 0; i < 10; ++i)
        pellsim::first_device().queue_input_report(stale);
    EXPECT_EQ(handle_->flush(handle_), 0);
    EXPECT_EQ(handle_->recv_packet(handle_, buf, sizeof buf), -1) << "flush left reports";
}

TEST_F(SimDeviceTest, EveryOpenStartsHidapiAndEveryCloseShutsItDown)
{
    for (int round = 1; round <= 2; ++round) {
        ASSERT_NE(open(), nullptr);
        EXPECT_EQ(pellsim::init_calls(), round);
        EXPECT_EQ(pellsim::exit_calls(), round - 1);
        EXPECT_EQ(pellsim::open_handles(), 1);
        EXPECT_EQ(close(), 0);
        EXPECT_EQ(pellsim::exit_calls(), round);
        EXPECT_EQ(pellsim::open_handles(), 0);
    }
}

TEST_F(SimDeviceTest, ClosingAHandleWithoutDeviceOnlySaysSo)
{
    dev_id id = PELL_APP_ID;
    dev_handle closed = {};
    closed.close = hid_dev_close;
    closed.id = &id; // not on the heap: freeing it would be caught
    LogLevelScope debug(4);
    StderrCapture err;

    EXPECT_EQ(closed.close(&closed), 0);

    EXPECT_TRUE(has_log_line(err.text(), "[D]", "hid_dev_close", "device already closed"))
        << err.text();
    EXPECT_EQ(pellsim::exit_calls(), 0);
}

// ---- waiting for a device ----

TEST_F(SimDeviceTest, WaitWithoutAPositiveSpanDoesNotSearch)
{
    struct Case {
        int seconds;
        bool refused; // a negative span is an error of the caller
    };
    for (const Case &c : {Case{0, false}, Case{-1, true}, Case{INT_MIN, true}}) {
        SCOPED_TRACE(c.seconds);
        for (int mode : {DEV_MODE_APP, DEV_MODE_BOOT}) {
            StderrCapture err;
            EXPECT_EQ(wait_for_device(mode, c.seconds), nullptr);
            EXPECT_EQ(has_log_line(err.text(), "[E]", "wait_for_device",
                                   "wait of " + std::to_string(c.seconds) + " seconds refused"),
                      c.refused)
                << err.text();
        }
    }
    EXPECT_EQ(pellsim::enumerate_calls(), 0);
}

struct WaitCase {
    const char *name;
    int mode;
    int seconds;
    const char *pid;
    int handle_mode;
    const char *detected;
};

class WaitFinds : public SimDeviceTest, public ::testing::WithParamInterface<WaitCase>
{
};

// Both identities are on the bus; the mode alone decides which one is taken.
TEST_P(WaitFinds, TakesTheIdentityOfTheModeAndPrintsNoFoundLine)
{
    const WaitCase &wait = GetParam();
    Ghost boot;
    boot.pid = 0x0007;
    boot.interface_number = 0;
    boot.opens = true;
    pellsim::add_ghost(boot);
    LogLevelScope verbose(5);
    StdoutCapture out;
    StderrCapture err;

    handle_ = wait_for_device(wait.mode, wait.seconds);

    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(handle_->mode, wait.handle_mode);
    const std::string text = out.text();
    EXPECT_TRUE(contains(text, std::string("  type: 20a0 ") + wait.pid + "\n")) << text;
    EXPECT_FALSE(contains(text, "Pell f")) << text;
    EXPECT_TRUE(has_log_line(err.text(), "[V]", "wait_for_device", wait.detected)) << err.text();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WaitFinds,
    ::testing::Values(
        WaitCase{"application", DEV_MODE_APP, 1, "0008", DEV_MODE_APP, "Application Detected"},
        WaitCase{"bootloader", DEV_MODE_BOOT, 1, "0007", DEV_MODE_BOOT, "Bootloader Detected"},
        WaitCase{"any_nonzero_mode_is_bootloader", 7, 1, "0007", DEV_MODE_BOOT,
                 "Bootloader Detected"},
        // A span beyond what the clock arithmetic holds is still a wait, not a refusal.
        WaitCase{"longest_span", DEV_MODE_APP, INT_MAX, "0008", DEV_MODE_APP,
                 "Application Detected"}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

TEST_F(SimDeviceTest, WaitForADeviceThatNeverComesEndsAfterItsSpan)
{
    pellsim::first_device().unplug();
    StderrCapture err; // one "[I]" line per search

    const auto start = test_now();
    EXPECT_EQ(wait_for_device(DEV_MODE_BOOT, 1), nullptr);
    const auto waited = test_now() - start;

    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_GE(pellsim::enumerate_calls(), 2);
    // The searches are spaced out rather than run back to back.
    EXPECT_LE(pellsim::enumerate_calls(), 201);
}

// Between hot-plug events the bus is listed at most four times a second; on the test's virtual
// clock the wait sleeps on that clock rather than blocking for the span in real time.
TEST_F(SimDeviceTest, WaitListsTheBusAtMostFourTimesASecondOnItsClock)
{
    pellsim::first_device().unplug();
    StderrCapture err;
    const auto real_start = std::chrono::steady_clock::now();

    EXPECT_EQ(wait_for_device(DEV_MODE_APP, 10), nullptr);

    EXPECT_LE(pellsim::enumerate_calls(), 1 + 10 * 4);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(3))
        << "a virtual span waited in real time";
}

TEST_F(SimDeviceTest, WaitFindsADevicePluggedInDuringIt)
{
    pellsim::first_device().unplug();
    after_test_ms(700, [] { pellsim::first_device().plug(pellsim::Mode::Application); });
    StdoutCapture out;
    StderrCapture err;
    const auto start = test_now();

    handle_ = wait_for_device(DEV_MODE_APP, 5);

    ASSERT_NE(handle_, nullptr);
    // Found at the next listing at the latest, then opened (its drain: 200 ms).
    EXPECT_LT(test_now() - start, std::chrono::milliseconds(700 + 250 + 200 + 100));
}

TEST_F(SimDeviceTest, WaitFindsTheBootloaderAfterTheApplicationRebootsIntoIt)
{
    pellsim::first_device().set_reboot_delay_ms(300);
    ASSERT_NE(open(), nullptr);
    RequestBuffer reset;
    reset.msg.len = build_reset_request(reset.bytes, sizeof reset.bytes);
    ASSERT_EQ(handle_->send_cmd(handle_, &reset.msg, CMD_BUF_SIZE), 0);
    EXPECT_EQ(close(), 0);
    ASSERT_FALSE(pellsim::first_device().attached()) << "the device should be rebooting";
    StdoutCapture out;
    StderrCapture err;

    handle_ = wait_for_device(DEV_MODE_BOOT, 5);

    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(handle_->mode, DEV_MODE_BOOT);
    EXPECT_EQ(out.text(), boot_report());
}

} // namespace

namespace
{

// Why the wait for a device came back empty, as a value.
struct WaitErrorCase {
    const char *name;
    std::function<void()> arrange;
    dev_identity wanted;
    dev_error_code code;
    const char *words;
};

class WaitError : public SimDeviceTest, public ::testing::WithParamInterface<WaitErrorCase>
{
};

TEST_P(WaitError, TellsWhyNoDeviceWasOpened)
{
    const WaitErrorCase &row = GetParam();
    row.arrange();
    StderrCapture err;
    StdoutCapture out;
    dev_error error = dev_error_of(DEV_OK);

    dev_handle *handle = wait_for_identity(DEV_MODE_APP, 1, &row.wanted, &error);
    out.restore();
    err.restore();

    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(error.code, row.code);
    EXPECT_STREQ(dev_error_describe(error).text, row.words);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WaitError,
    ::testing::Values(
        WaitErrorCase{"NothingOnTheBus", [] { pellsim::first_device().unplug(); }, dev_identity{},
                      DEV_ERR_NOT_FOUND, "not found"},
        WaitErrorCase{"NoPermission",
                      [] {
                          pellsim::first_device().set_location("");
                          pellsim::first_device().set_serial("");
                          pellsim::first_device().set_access_denied(true);
                      },
                      dev_identity{}, DEV_ERR_NO_PERMISSION, "no permission to open it"},
        WaitErrorCase{"TwoAndNothingKnown",
                      [] {
                          pellsim::first_device().set_location("");
                          pellsim::first_device().set_serial("");
                          pellsim::add_device("", "", pellsim::Mode::Bootloader);
                      },
                      dev_identity{}, DEV_ERR_AMBIGUOUS,
                      "several devices on the bus and none known by location or serial"},
        WaitErrorCase{"SerialAloneSharedWithoutLocations",
                      [] {
                          pellsim::first_device().set_location("");
                          pellsim::first_device().set_serial("PX2-0001");
                          pellsim::add_device("", "PX2-0001", pellsim::Mode::Application);
                      },
                      dev_identity{"", "PX2-0001"}, DEV_ERR_AMBIGUOUS,
                      "several devices on the bus and none known by location or serial"}),
    [](const ::testing::TestParamInfo<WaitErrorCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
