// Several devices on one bus: each listed under its own node, serial and location, each
// answering only its own handles and rebooting in its own time, and all of them driven from
// several threads at once.
#include "device/usb_identity.h"
#include "sim_client.h"

#include <atomic>
#include <chrono>
#include <cwchar>
#include <thread>

using namespace simtest;
using pellsim::Device;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{


// A hidapi handle closed when it goes out of scope.
class Handle
{
  public:
    // hid_open_path returns null on failure and the constructor keeps that null, so a test must
    // check the handle with operator bool, or expect the null, before relying on it.
    explicit Handle(const std::string &path) : dev_(hid_open_path(path.c_str())) {}
    ~Handle()
    {
        if (dev_)
            hid_close(dev_);
    }
    // The destructor closes dev_, so a copy would close the same hidapi handle twice.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    hid_device *get() const { return dev_; }
    explicit operator bool() const { return dev_ != nullptr; }

  private:
    hid_device *dev_;
};

struct Listed {
    std::string path;
    uint16_t pid;
    std::wstring serial;
};

// Copies the enumeration into plain values, in the order hidapi reports it. Zero for vendor and
// product matches every device, so ghosts and bootloader-mode devices show up too.
std::vector<Listed> listing()
{
    std::vector<Listed> entries;
    hid_device_info *list = hid_enumerate(0, 0);
    // A null serial becomes "?" so that it can't pass for an empty one;
    // NoSerialIsListedAsAnEmptyString depends on the difference.
    for (hid_device_info *e = list; e; e = e->next)
        entries.push_back({e->path, e->product_id, e->serial_number ? e->serial_number : L"?"});
    // The list owns the strings its entries point to, so it is freed after the loop has copied
    // them.
    hid_free_enumeration(list);
    return entries;
}

std::vector<std::string> listed_paths()
{
    std::vector<std::string> paths;
    for (const Listed &e : listing())
        paths.push_back(e.path);
    return paths;
}

// Builds the whole expected answer to a version query. The version's length is folded into the
// byte before it, just as 0x67 stands before the seven letters of "version": "2.2.2" has five
// characters and gives 0x65. Callers here pass short versions, so the sum stays a single length
// byte.
Bytes version_reply(const std::string &version)
{
    return cat(cat({0x82, 0x00, 0xA1, 0x67}, text_bytes("version")),
               cat({static_cast<uint8_t>(0x60 + version.size())}, text_bytes(version)));
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first device ("1-1", "PX2-0001") and two added ones, each with a version of its own.
class BusTest : public SimTest
{
  protected:
    // The order of the add_device calls matters: tests expect the listing and pellsim::devices()
    // to run first, second, third. The third device starts in the bootloader, so it is listed with
    // product id 0x0007 where the others have 0x0008.
    void SetUp() override
    {
        SimTest::SetUp();
        first_ = &pellsim::first_device();
        second_ = &pellsim::add_device("1-4.2", "PX2-0002");
        third_ = &pellsim::add_device("2-1", "PX2-0003", Mode::Bootloader);
        first_->set_app_version("1.1.1");
        second_->set_app_version("2.2.2");
    }

    // Borrowed pointers, since the simulator owns the devices. After pellsim::reset() the first
    // device is the one left, so tests that reset stop using second_ and third_.
    Device *first_ = nullptr;
    Device *second_ = nullptr;
    Device *third_ = nullptr;
};

// ---- listing ----

TEST_F(BusTest, EachDeviceIsListedUnderItsOwnNodeSerialAndIdentity)
{
    const std::vector<Listed> entries = listing();
    // Stops the test on a wrong count, because the loop below indexes expected[] by the listing's
    // position.
    ASSERT_EQ(entries.size(), 3u);
    const struct {
        Device *device;
        uint16_t pid;
        const wchar_t *serial;
    } expected[] = {
        {first_, 0x0008, L"PX2-0001"},
        {second_, 0x0008, L"PX2-0002"},
        {third_, 0x0007, L"PX2-0003"},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i].device->path()) << i;
        EXPECT_EQ(entries[i].pid, expected[i].pid) << i;
        EXPECT_EQ(entries[i].serial, expected[i].serial) << i;
    }
    EXPECT_EQ(first_->path(), "/dev/hidraw-sim0");
    EXPECT_NE(second_->path(), first_->path());
    EXPECT_NE(third_->path(), second_->path());
    EXPECT_EQ(pellsim::devices(), (std::vector<Device *>{first_, second_, third_}));
}

TEST_F(BusTest, SerialStaysTheSameInBothModesAndOpensByIt)
{
    // Puts a second device under product id 0x0007, so the id alone no longer singles out the
    // third one. The path is read after this call because plugging in may change the node.
    second_->plug(Mode::Bootloader);
    Handle handle(second_->path());
    ASSERT_TRUE(handle);
    wchar_t text[32];
    ASSERT_EQ(hid_get_serial_number_string(handle.get(), text, 32), 0);
    EXPECT_STREQ(text, L"PX2-0002");

    // hid_open picks the entry with the serial asked for.
    hid_device *by_serial = hid_open(0x20A0, 0x0007, L"PX2-0003");
    ASSERT_NE(by_serial, nullptr);
    EXPECT_EQ(hid_get_serial_number_string(by_serial, text, 32), 0);
    EXPECT_STREQ(text, L"PX2-0003");
    hid_close(by_serial);
    // The handle opened by serial is closed again, while `handle` is still in scope, hence zero
    // for one device and one for the other.
    EXPECT_EQ(third_->open_handles(), 0);
    EXPECT_EQ(second_->open_handles(), 1);
}

TEST_F(BusTest, NoSerialIsListedAsAnEmptyString)
{
    second_->set_serial("");
    EXPECT_EQ(listing().at(1).serial, L"");
    Handle handle(second_->path());
    // Starts as "x" so that a call which returns 0 without writing the terminator is noticed.
    wchar_t text[8] = L"x";
    EXPECT_EQ(hid_get_serial_number_string(handle.get(), text, 8), 0);
    EXPECT_STREQ(text, L"");
}

TEST_F(BusTest, UsbLocationOfEachPath)
{
    third_->set_location("");
    pellsim::add_ghost(pellsim::Ghost{});
    // A ghost is listed ahead of the three devices, so its path is at the front.
    const std::string ghost = listing().front().path;
    struct Case {
        const char *what;
        std::string path;
        size_t size;
        int result;
        const char *location;
    };
    // "1-4.2" takes five characters and a terminator, so a size of 6 succeeds and 5 fails instead
    // of giving a shortened location. The size column is what the function is told; the real
    // buffer always has 16 bytes, enough for each row.
    const Case cases[] = {
        {"first device", first_->path(), 16, 0, "1-1"},
        {"hub port", second_->path(), 16, 0, "1-4.2"},
        {"exactly fits", second_->path(), 6, 0, "1-4.2"},
        {"buffer too small: not cut", second_->path(), 5, -1, ""},
        {"no buffer", second_->path(), 0, -1, ""},
        {"location unknown", third_->path(), 16, -1, ""},
        {"ghost", ghost, 16, -1, ""},
        {"no such node", "/dev/hidraw-sim99", 16, -1, ""},
    };
    for (const Case &c : cases) {
        char out[16] = "";
        EXPECT_EQ(dev_usb_location(c.path.c_str(), out, c.size), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_STREQ(out, c.location) << c.what;
        }
    }
    // A device off the bus has no node to look up.
    const std::string gone = second_->path();
    second_->unplug();
    char out[16];
    EXPECT_EQ(dev_usb_location(gone.c_str(), out, sizeof out), -1);
}

TEST_F(BusTest, AccessDeniedDeviceIsListedButDoesNotOpen)
{
    second_->set_access_denied(true);
    const std::vector<std::string> paths = listed_paths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[1], second_->path());
    EXPECT_EQ(hid_open_path(second_->path().c_str()), nullptr);
    // The failed open gave no handle to ask, so the reason is read from hidapi's global error,
    // which a null argument selects.
    EXPECT_NE(std::wcslen(hid_error(nullptr)), 0u);
    // Returns 1 just for a node that exists and refuses access. A node that opens and one that
    // doesn't exist both give 0, so 0 doesn't mean that the device is there.
    EXPECT_EQ(dev_access_denied(second_->path().c_str()), 1);
    EXPECT_EQ(dev_access_denied(first_->path().c_str()), 0);
    EXPECT_EQ(dev_access_denied("/dev/hidraw-sim99"), 0);
    EXPECT_EQ(second_->open_handles(), 0);

    second_->set_access_denied(false);
    Handle handle(second_->path());
    EXPECT_TRUE(handle);
    EXPECT_EQ(dev_access_denied(second_->path().c_str()), 0);
}

TEST_F(BusTest, ResetLeavesTheFirstDeviceAloneAndKillsOtherHandles)
{
    hid_device *stale = hid_open_path(second_->path().c_str());
    ASSERT_NE(stale, nullptr);
    pellsim::reset();
    EXPECT_EQ(pellsim::devices(), (std::vector<Device *>{first_}));
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/dev/hidraw-sim0"}));
    EXPECT_EQ(first_->location(), "1-1");
    EXPECT_EQ(first_->serial(), "PX2-0001");
    uint8_t report[65];
    // With a zero timeout a live, silent device would give 0; -1 shows that the handle itself is
    // dead.
    EXPECT_EQ(hid_read_timeout(stale, report, sizeof report, 0), -1);
    // A dead handle still has to be closed by whoever opened it.
    hid_close(stale);
}

// ---- one device's traffic and reboots leave the others alone ----

TEST_F(BusTest, EachDeviceAnswersOnlyItsOwnHandle)
{
    Handle a(first_->path());
    Handle b(second_->path());
    // B is asked before A, against the order of the listing, and the versions differ, so an answer
    // from the wrong device can't match.
    EXPECT_EQ(transact(b.get(), version_query()).message, version_reply("2.2.2"));
    EXPECT_EQ(transact(a.get(), version_query()).message, version_reply("1.1.1"));
    EXPECT_EQ(transact(b.get(), mem_query()).message.at(1), 0x00);
    uint8_t report[65];
    // A zero timeout polls once: 0 means that no report is waiting, while a stray reply would give
    // a positive count.
    EXPECT_EQ(hid_read_timeout(a.get(), report, sizeof report, 0), 0) << "B's reply went to A";

    ASSERT_EQ(first_->requests().size(), 1u);
    EXPECT_EQ(first_->requests()[0].kind, RequestKind::Version);
    ASSERT_EQ(second_->requests().size(), 2u);
    EXPECT_EQ(second_->requests()[1].kind, RequestKind::Mem);
    // Each of the two requests fits into one output report, so the counts of requests and reports
    // agree.
    EXPECT_EQ(second_->written_reports().size(), 2u);
    EXPECT_TRUE(third_->requests().empty());
}

TEST_F(BusTest, OneDeviceRebootingDoesNotDisturbAnother)
{
    first_->set_reboot_delay_ms(30);
    second_->set_reboot_delay_ms(30);
    Handle a(first_->path());
    Handle b(second_->path());
    EXPECT_EQ(transact(a.get(), reset_request()).message, kOk);
    EXPECT_FALSE(first_->attached());

    // While A is away, B keeps its handle and answers as before.
    EXPECT_TRUE(second_->attached());
    EXPECT_EQ(transact(b.get(), version_query()).message, version_reply("2.2.2"));
    // Twice the 30 ms delay, so A is back before its mode is checked.
    sleep_ms(60);
    EXPECT_TRUE(first_->attached());
    EXPECT_EQ(first_->mode(), Mode::Bootloader);
    EXPECT_EQ(second_->mode(), Mode::Application);
    EXPECT_EQ(transact(b.get(), mem_query()).message.at(1), 0x00);
    EXPECT_EQ(transact(a.get(), mem_query()).result, -1) << "A's handle died with its stay";
    // B has seen one version query and one mem query; the query sent through A's dead handle must
    // not add to them.
    EXPECT_EQ(second_->requests().size(), 2u);
}

TEST_F(BusTest, EachDeviceRebootsAfterItsOwnDelay)
{
    first_->set_reboot_delay_ms(20);
    // The delays lie far apart so that the check 80 ms later falls between them: the first device,
    // due after 20 ms, is back and the second, due after 2000 ms, is not. The second is reset
    // first, so the order of the requests can't explain the result.
    second_->set_reboot_delay_ms(2000);
    {
        Handle a(first_->path());
        Handle b(second_->path());
        EXPECT_EQ(transact(b.get(), reset_request()).message, kOk);
        EXPECT_EQ(transact(a.get(), reset_request()).message, kOk);
    }
    sleep_ms(80);
    EXPECT_TRUE(first_->attached());
    EXPECT_FALSE(second_->attached());
}

TEST_F(BusTest, ADeviceThatArrivesIsListedLastAndTakesTheLowestFreeNode)
{
    first_->set_reboot_delay_ms(40);
    second_->set_reboot_delay_ms(10);
    // Both paths are saved now because path() gives a different node after the reboots.
    const std::string first_path = first_->path();
    const std::string second_path = second_->path();
    {
        Handle a(first_->path());
        Handle b(second_->path());
        EXPECT_EQ(transact(a.get(), reset_request()).message, kOk);
        EXPECT_EQ(transact(b.get(), reset_request()).message, kOk);
    }
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{third_->path()}));
    // Outlasts both delays, 10 ms for B and 40 ms for A.
    sleep_ms(80);

    // B came back first, so it took the lowest node, A's old one; A came back after it.
    EXPECT_EQ(second_->path(), first_path);
    EXPECT_EQ(first_->path(), second_path);
    EXPECT_EQ(listed_paths(),
              (std::vector<std::string>{third_->path(), second_->path(), first_->path()}));

    // Plugging in a device that is already attached counts as a new arrival: the third device
    // moves from the front of the list to the back.
    third_->plug(Mode::Application);
    EXPECT_EQ(listed_paths().back(), third_->path());
}

// ---- time and threads ----

TEST_F(BusTest, FastReadsForTheWholeBusOrOneDevice)
{
    pellsim::reset();
    // Set for the whole bus before the device is added, to show that later devices take the
    // setting over.
    pellsim::set_fast_reads(true);
    Device &added = pellsim::add_device("1-2", "PX2-0009");
    Handle later(added.path());
    uint8_t report[65];
    auto start = Clock::now();
    EXPECT_EQ(hid_read_timeout(later.get(), report, sizeof report, 2000), 0);
    EXPECT_LT(elapsed_ms(start), 1000) << "a device added later reads fast too";

    // Overrides the bus-wide setting for this device alone: the first device still returns early
    // from a 2000 ms read, while this one waits out its full 50 ms.
    added.set_fast_reads(false);
    Handle first(pellsim::first_device().path());
    start = Clock::now();
    EXPECT_EQ(hid_read_timeout(first.get(), report, sizeof report, 2000), 0);
    EXPECT_LT(elapsed_ms(start), 1000);
    start = Clock::now();
    EXPECT_EQ(hid_read_timeout(later.get(), report, sizeof report, 50), 0);
    EXPECT_GE(elapsed_ms(start), 50);
}

// A read waiting on one device holds up neither another device's traffic nor the control
// surface, and it ends as soon as its device has something to say or leaves.
TEST_F(BusTest, AWaitingReadHoldsUpNothingElse)
{
    // With fast reads on, the read below would return early and there would be no wait to observe.
    first_->set_fast_reads(false);
    Handle a(first_->path());
    Handle b(second_->path());
    struct Case {
        const char *what;
        void (*end_the_wait)(Device &);
        int result;
    };
    // The order matters, since both cases share handle `a`: a queued report leaves it usable, but
    // unplugging kills it, so that case comes last. The three queued bytes are read as a full
    // report of 65.
    const Case cases[] = {
        {"a report is queued", [](Device &d) { d.queue_input_report({0x02, 0x01, 0x00}); }, 65},
        {"the device leaves", [](Device &d) { d.unplug(); }, -1},
    };
    for (const Case &c : cases) {
        // Starts at 1, which neither case expects, so a result that was never stored can't pass.
        // Both values are atomic because the reader thread writes them.
        std::atomic<int> result{1};
        std::atomic<long> waited{0};
        std::thread reader([&] {
            uint8_t report[65];
            const auto start = Clock::now();
            result = hid_read_timeout(a.get(), report, sizeof report, 5000);
            waited = elapsed_ms(start);
        });
        // Gives the reader time to enter its read before the other device is used.
        sleep_ms(50);
        const auto start = Clock::now();
        EXPECT_EQ(transact(b.get(), version_query()).message, version_reply("2.2.2")) << c.what;
        EXPECT_TRUE(first_->attached()) << c.what;
        EXPECT_LT(elapsed_ms(start), 1000) << c.what;
        c.end_the_wait(*first_);
        reader.join();
        EXPECT_EQ(result, c.result) << c.what;
        // Well below the 5000 ms timeout, so the read was ended by the event and not by the clock.
        EXPECT_LT(waited, 4000) << c.what;
    }
}

// Four hosts, each on its own thread and its own device, go through the same steps at once:
// find their device by serial, query it, reboot it into the bootloader, find it again, write
// and verify an image. Each must see only its own device's answers.
TEST_F(BusTest, FourThreadsEachDriveTheirOwnDevice)
{
    constexpr int kThreads = 4;
    constexpr int kQueries = 25;
    Device *devices[kThreads] = {first_, second_, third_,
                                 &pellsim::add_device("3-1", "PX2-0004")};
    // The hosts first look for product id 0x0008, which the third device lacks in bootloader mode.
    // This moves it to the end of the listing, which does no harm as hosts search by serial.
    third_->plug(Mode::Application);
    for (int i = 0; i < kThreads; ++i) {
        devices[i]->set_app_version("v" + std::to_string(i));
        devices[i]->set_reboot_delay_ms(20 + 10 * i);
        devices[i]->set_fast_reads(i % 2 == 0); // half of the reads really wait
        devices[i]->set_usb_full_speed(i >= 2, 500);
    }

    struct Outcome {
        int wrong_replies = 0;
        bool found_again = false;
        Bytes verify;
    };
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    Outcome outcomes[kThreads];
    // Polls because a rebooting device is missing from the listing for a while. 200 tries with 5
    // ms between them last at least a second, far beyond the longest reboot delay of 50 ms. An
    // empty string means it never appeared.
    auto find_by_serial = [](const std::wstring &serial, uint16_t pid) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            for (const Listed &e : listing())
                if (e.serial == serial && e.pid == pid)
                    return e.path;
            sleep_ms(5);
        }
        return std::string();
    };
    // The steps of one host. Failures are counted in its Outcome and asserted on the main thread
    // after the joins.
    auto host = [&](int i) {
        Outcome &out = outcomes[i];
        // Serials count from 1 and threads from 0, so thread 3 looks for "PX2-0004".
        const std::wstring serial = i == 0 ? L"PX2-0001" : L"PX2-000" + std::to_wstring(i + 1);
        {
            Handle app(find_by_serial(serial, 0x0008));
            for (int q = 0; q < kQueries; ++q)
                if (transact(app.get(), version_query()).message !=
                    version_reply("v" + std::to_string(i)))
                    ++out.wrong_replies;
            if (transact(app.get(), reset_request()).message != kOk)
                ++out.wrong_replies;
        }
        // The old path can't be reused: the device may return under another node, and its former
        // node may by then belong to another host's device.
        const std::string boot_path = find_by_serial(serial, 0x0007);
        out.found_again = !boot_path.empty();
        Handle boot(boot_path);
        // Three pages, the most one request may carry, filled with a byte of the host's own (0x10
        // to 0x13), so an image written to the wrong device shows in the flash check.
        const Bytes image(3 * 128, static_cast<uint8_t>(0x10 + i));
        if (transact(boot.get(), flash_write_request(0, image)).message != kOk)
            ++out.wrong_replies;
        out.verify = transact(boot.get(), verify_request()).message;
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(host, i);
    for (std::thread &t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(outcomes[i].wrong_replies, 0) << i;
        EXPECT_TRUE(outcomes[i].found_again) << i;
        EXPECT_EQ(outcomes[i].verify, kOk) << i;
        EXPECT_EQ(devices[i]->flash(), Bytes(3 * 128, static_cast<uint8_t>(0x10 + i))) << i;
        // 25 version queries plus the reset, the flash write and the verify make 28.
        EXPECT_EQ(devices[i]->requests().size(), static_cast<size_t>(kQueries + 3)) << i;
        EXPECT_EQ(devices[i]->open_handles(), 0) << i;
    }
}

} // namespace
