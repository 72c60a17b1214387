// The device's firmware behaviour: reboots between its two modes, the bootloader's flash
// writes and verification, and the version an upgraded application reports.
#include "sim_client.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace simtest;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

constexpr uint32_t kPage = 128; // the default geometry's page size

// Steps by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. The bytes repeat after 256, which is
// two pages: neighbouring pages differ, but pages 0 and 2 of one pattern are equal.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The 18 characters fill bytes 100 to 117, inside the first page. The copy leaves out the
// terminator, and the zero fill after the text ends the version.
Bytes with_marker()
{
    Bytes image(2 * kPage, 0x00);
    const char text[] = "PELLX2-VERSION=7.7";
    std::memcpy(image.data() + 100, text, sizeof text - 1);
    return image;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reboots follow the device's reboot delay; a short one keeps the tests quick.
class FirmwareTest : public SimTest
{
  protected:
    static constexpr int kDelay = 30;
    void SetUp() override
    {
        SimTest::SetUp();
        pellsim::first_device().set_reboot_delay_ms(kDelay);
    }
    // Sends the reset request, reads its answer and waits out the reboot.
    void reboot(hid_device *dev)
    {
        EXPECT_EQ(transact(dev, reset_request()).message, kOk);
        // Closes the caller's handle, so `dev` must not be used after reboot(). To talk to the
        // device again, a test has to open a new one.
        close(dev);
        EXPECT_FALSE(pellsim::first_device().attached());
        // 20 ms beyond the delay, so the device is back on return unless the test keeps it away.
        sleep_ms(kDelay + 20);
    }
    // Writes `image` in requests of up to three pages and returns each reply.
    std::vector<Bytes> write_image(hid_device *dev, const Bytes &image, uint32_t first_page = 0)
    {
        // Each step covers 384 bytes, so a six-page image goes out as two requests, for pages 0
        // and 3. The last chunk may be shorter, and an empty image sends nothing.
        std::vector<Bytes> replies;
        for (size_t offset = 0; offset < image.size(); offset += 3 * kPage) {
            const size_t n = std::min<size_t>(3 * kPage, image.size() - offset);
            const Bytes chunk(image.begin() + static_cast<long>(offset),
                              image.begin() + static_cast<long>(offset + n));
            replies.push_back(
                transact(dev, flash_write_request(
                                  first_page + static_cast<uint32_t>(offset / kPage), chunk))
                    .message);
        }
        return replies;
    }
    Bytes verify(hid_device *dev) { return transact(dev, verify_request()).message; }
    // Takes a bootloader-mode device through a whole upgrade and back into the application.
    std::string upgrade_with(const Bytes &image)
    {
        // Plugging in starts a fresh bootloader stay. The verify must come between the write and
        // the reboot, because a reset leads to the application only once the image has been
        // verified. The replies to the writes can be ignored here: after a refused write the
        // verify is refused as well.
        pellsim::first_device().plug(Mode::Bootloader);
        hid_device *dev = open();
        write_image(dev, image);
        EXPECT_EQ(verify(dev), kOk);
        reboot(dev);
        EXPECT_EQ(pellsim::first_device().mode(), Mode::Application);
        return pellsim::first_device().app_version();
    }
};

// ---- reboots ----

TEST_F(FirmwareTest, ResetLeavesTheBusAfterTheReplyAndReturnsInTheOtherMode)
{
    hid_device *dev = open();
    EXPECT_EQ(transact(dev, reset_request()).message, kOk);
    // Gone as soon as its answer has been read: the open handle fails at once.
    EXPECT_FALSE(pellsim::first_device().attached());
    uint8_t report[65] = {0x02, 0x05};
    // The reply has been read, so the device is already gone and writing, reading and asking for a
    // string must each fail instead of waiting for it to return.
    EXPECT_EQ(hid_write(dev, report, sizeof report), -1);
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), -1);
    EXPECT_STREQ(hid_error(dev), L"device disconnected");
    EXPECT_EQ(hid_get_product_string(dev, nullptr, 0), -1);
    EXPECT_EQ(find_device(0x0007), "");

    sleep_ms(kDelay + 20);
    EXPECT_TRUE(pellsim::first_device().attached());
    EXPECT_EQ(pellsim::first_device().mode(), Mode::Bootloader);
    EXPECT_EQ(find_device(0x0007), pellsim::first_device().path());
    // The handle opened before the reboot stays dead.
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), -1);
    close(dev);
}

TEST_F(FirmwareTest, ClosingBeforeReadingTheReplyAlsoReboots)
{
    hid_device *dev = open();
    // The request is sent but its answer is left unread, which keeps the device on the bus;
    // closing the handle is then what sets off the reboot.
    EXPECT_EQ(send(dev, reset_request()), 0);
    EXPECT_TRUE(pellsim::first_device().attached());
    close(dev);
    EXPECT_FALSE(pellsim::first_device().attached());
    sleep_ms(kDelay + 20);
    EXPECT_EQ(pellsim::first_device().mode(), Mode::Bootloader);
}

TEST_F(FirmwareTest, RefusedResetDoesNotReboot)
{
    hid_device *dev = open();
    // Makes the device answer the reset with a refusal. The wait further down lasts longer than
    // the reboot delay, so a reboot started by mistake would have put the device into the
    // bootloader by then.
    pellsim::first_device().inject(Fault::NegativeStatus, RequestKind::Reset);
    EXPECT_EQ(transact(dev, reset_request()).message, kRefused);
    close(dev);
    sleep_ms(kDelay + 20);
    EXPECT_TRUE(pellsim::first_device().attached());
    EXPECT_EQ(pellsim::first_device().mode(), Mode::Application);
}

TEST_F(FirmwareTest, NeverReturnKeepsTheDeviceAway)
{
    // Has to be set before the reset. reboot() waits 50 ms and the test another 30, so the device
    // stays away well beyond its 30 ms delay, until plug() brings it back.
    pellsim::first_device().set_never_return(true);
    hid_device *dev = open();
    reboot(dev);
    sleep_ms(kDelay);
    EXPECT_FALSE(pellsim::first_device().attached());
    // Null is hidapi's empty list, so there is nothing to free.
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    pellsim::first_device().plug(Mode::Bootloader);
    EXPECT_TRUE(pellsim::first_device().attached());
}

// Where a reset from the bootloader leads, by what happened since it was entered.
TEST_F(FirmwareTest, BootloaderReturnsToTheApplicationOnlyWithAVerifiedImage)
{
    // The flags are applied in the order of the fields: write, verify, write again. The fourth row
    // shows that a later write cancels an earlier verification, and the last that verifying an
    // empty flash doesn't count.
    struct Case {
        const char *what;
        bool write;
        bool verify;
        bool write_after_verify;
        Mode after;
    };
    const Case cases[] = {
        {"nothing written", false, false, false, Mode::Bootloader},
        {"written, not verified", true, false, false, Mode::Bootloader},
        {"written and verified", true, true, false, Mode::Application},
        {"written again after verify", true, true, true, Mode::Bootloader},
        {"verify of nothing", false, true, false, Mode::Bootloader},
    };
    for (const Case &c : cases) {
        // Clears what the previous case wrote and verified. The read speed and the reboot delay
        // are then set again for the fresh state.
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_reboot_delay_ms(kDelay);
        pellsim::first_device().plug(Mode::Bootloader);
        hid_device *dev = open();
        if (c.write)
            write_image(dev, pattern(2 * kPage, 1));
        if (c.verify)
            verify(dev);
        if (c.write_after_verify)
            write_image(dev, pattern(kPage, 9));
        reboot(dev);
        EXPECT_TRUE(pellsim::first_device().attached()) << c.what;
        EXPECT_EQ(pellsim::first_device().mode(), c.after) << c.what;
    }
}

// ---- flash writes and verification ----

TEST_F(FirmwareTest, FlashWriteChecks)
{
    struct Case {
        const char *what;
        Bytes request;
    };
    // The App area ends with page 447, so two pages starting there run one page past it. The last
    // argument shifts the claimed length away from the real one: +128 claims 256 bytes where 128
    // are sent, and -128 claims 128 where 256 are sent.
    const Case cases[] = {
        {"no bytes", flash_write_request(0, {})},
        {"not a whole page", flash_write_request(0, Bytes(100, 0))},
        {"four pages", flash_write_request(0, Bytes(4 * kPage, 0))},
        {"past the App area", flash_write_request(447, Bytes(2 * kPage, 0))},
        {"page index far out", flash_write_request(0xFFFFFF, Bytes(kPage, 0))},
        {"separator not 0xFF", flash_write_request(0, Bytes(kPage, 0), 0x00)},
        {"len claims more than sent", flash_write_request(0, Bytes(kPage, 0), 0xFF, kPage)},
        {"len claims less than sent",
         flash_write_request(0, Bytes(2 * kPage, 0), 0xFF, -static_cast<int>(kPage))},
    };
    pellsim::first_device().plug(Mode::Bootloader);
    hid_device *dev = open();
    for (const Case &c : cases)
        EXPECT_EQ(transact(dev, c.request).message, kRefused) << c.what;
    // The refused requests share one bootloader stay, so an empty flash here shows that none of
    // them stored anything, not even the part that would have fitted.
    EXPECT_TRUE(pellsim::first_device().flash().empty());
    // The last page of the App area is writable.
    EXPECT_EQ(transact(dev, flash_write_request(447, Bytes(kPage, 0))).message, kOk);
}

TEST_F(FirmwareTest, VerifyRules)
{
    // One write request: where it starts, how many pages it carries, and whether it is well
    // formed.
    struct Write {
        uint32_t page;
        uint32_t pages;
        bool valid;
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        bool verifies;
    };
    // The pages must cover the image from page 0 without a hole, in whatever order they arrive:
    // 3-4 and then 0-2 will do, while 0-2 and then 4 leaves page 3 out. A refused write spoils the
    // whole stay, even when the same page is written properly afterwards.
    const Case cases[] = {
        {"one page", {{0, 1, true}}, true},
        {"seven pages", {{0, 3, true}, {3, 3, true}, {6, 1, true}}, true},
        {"out of order but whole", {{3, 2, true}, {0, 3, true}}, true},
        {"not from page 0", {{1, 2, true}}, false},
        {"a gap", {{0, 3, true}, {4, 1, true}}, false},
        {"a failed write", {{0, 3, true}, {3, 1, false}, {3, 1, true}}, false},
    };
    for (const Case &c : cases) {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().plug(Mode::Bootloader);
        hid_device *dev = open();
        for (const Write &w : c.writes) {
            const Bytes data = pattern(w.pages * kPage, static_cast<uint8_t>(w.page));
            // An invalid write carries the same data with separator 0x00, which the device
            // refuses.
            transact(dev, w.valid ? flash_write_request(w.page, data)
                                  : flash_write_request(w.page, data, 0x00));
        }
        EXPECT_EQ(verify(dev), c.verifies ? kOk : kRefused) << c.what;
        // The device's own flag has to agree with the answer it sent.
        EXPECT_EQ(pellsim::first_device().verified(), c.verifies) << c.what;
        close(dev);
    }
}

TEST_F(FirmwareTest, FlashHoldsTheImageAndANewSessionStartsErased)
{
    const Bytes first = pattern(4 * kPage, 3);
    pellsim::first_device().plug(Mode::Bootloader);
    hid_device *dev = open();
    write_image(dev, first);
    EXPECT_EQ(pellsim::first_device().flash(), first);
    // Rewriting a page changes only that page.
    Bytes second_page = pattern(kPage, 77);
    transact(dev, flash_write_request(1, second_page));
    Bytes expected = first;
    // Replaces bytes 128 to 255, the second page, in the expected image.
    std::copy(second_page.begin(), second_page.end(), expected.begin() + kPage);
    EXPECT_EQ(pellsim::first_device().flash(), expected);
    close(dev);

    // Back in the bootloader, the first write erases what was there.
    pellsim::first_device().plug(Mode::Bootloader);
    dev = open();
    EXPECT_EQ(pellsim::first_device().flash(), expected) << "entering the bootloader alone erases nothing";
    transact(dev, flash_write_request(2, pattern(kPage, 5)));
    const Bytes after = pellsim::first_device().flash();
    // Page 2 is the only one written in this stay, so the flash reaches three pages and the two
    // below it read as erased, 0xFF. They no longer hold the old image, and the verify is refused
    // because page 0 wasn't written.
    ASSERT_EQ(after.size(), 3 * kPage);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 2 * kPage), Bytes(2 * kPage, 0xFF));
    EXPECT_EQ(verify(dev), kRefused);
}

// ---- the upgraded application ----

TEST_F(FirmwareTest, UpgradedVersionComesFromTheImage)
{
    struct Case {
        const char *what;
        Bytes image;
        std::string version;
    };
    // Places the text in a zero-filled image. The copy checks no bounds, so `at` plus the text's
    // length must stay within `size`.
    auto with_text_at = [](size_t size, size_t at, const std::string &text) {
        Bytes image(size, 0x00);
        std::memcpy(image.data() + at, text.data(), text.size());
        return image;
    };
    // In the second row the marker starts at byte 376, so its first eight bytes end the first
    // request and the rest opens the second; it has to be found in the flash, not in one request.
    // In the third the literal is split because "\x7F3" would be read as one escape. The last cuts
    // 40 characters to 31.
    const Case cases[] = {
        {"marker", with_text_at(kPage, 10, "PELLX2-VERSION=2.3.4"), "2.3.4"},
        {"marker across requests",
         with_text_at(6 * kPage, 3 * kPage - 8, "PELLX2-VERSION=10.0.1-rc2"), "10.0.1-rc2"},
        {"ends at a non-printable byte",
         with_text_at(kPage, 0,
                      "PELLX2-VERSION=1.2\x7F"
                      "3"),
         "1.2"},
        {"at most 31 bytes", with_text_at(kPage, 0, "PELLX2-VERSION=" + std::string(40, 'v')),
         std::string(31, 'v')},
    };
    for (const Case &c : cases) {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_reboot_delay_ms(kDelay);
        EXPECT_EQ(upgrade_with(c.image), c.version) << c.what;
    }
}

// Without a marker the version is "crc-" and eight uppercase hex digits, leading zero included, as
// the second case shows.
TEST_F(FirmwareTest, UpgradedVersionWithoutMarkerIsTheImageCrc)
{
    struct Case {
        Bytes image;
        std::string version;
    };
    Bytes counting(kPage);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i);
    Bytes sevens(3 * kPage);
    for (size_t i = 0; i < sevens.size(); ++i)
        sevens[i] = static_cast<uint8_t>(i * 7);
    // One image of a single page and one of three, which takes a full write request.
    const Case cases[] = {
        {counting, "crc-24650D57"},
        {sevens, "crc-0A3855A4"},
    };
    for (const Case &c : cases) {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_reboot_delay_ms(kDelay);
        EXPECT_EQ(upgrade_with(c.image), c.version);
    }
}

TEST_F(FirmwareTest, UpgradedApplicationReportsItsVersionAndTakesDone)
{
    upgrade_with(with_marker());
    // upgrade_with() closed its handle when it rebooted the device, so the upgraded application
    // needs a new one.
    hid_device *dev = open();
    const Bytes reply = transact(dev, version_query()).message;
    // 0x63 is 0x60 plus the three characters of "7.7", the version that with_marker() puts into
    // the image.
    const Bytes expected =
        cat(cat({0x82, 0x00, 0xA1, 0x67}, text_bytes("version")), cat({0x63}, text_bytes("7.7")));
    EXPECT_EQ(reply, expected);
    // Checked before the request as well, so the flag must have been set by the done request and
    // not by the upgrade.
    EXPECT_FALSE(pellsim::first_device().done_received());
    EXPECT_EQ(transact(dev, done_request()).message, kOk);
    EXPECT_TRUE(pellsim::first_device().done_received());
}

} // namespace
