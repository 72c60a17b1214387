// The upgrade on its good paths: whole upgrades, the requests it sends and their layout.
#include "common/test_clock.h"
#include "upgrade_fixture.h"

#include "device/hid_packet.h"

#include <chrono>

using namespace upgrade_test;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

// TearDown checks for open handles after each test. A test whose call leaves the handle open, such
// as a refused perf_reset or a flash_write, must close it itself.
class Upgrade : public ::testing::Test
{
  protected:
    void SetUp() override { pellsim::reset(); }
    void TearDown() override { EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open"; }
};

// One firmware_upgrade from an image file, with what it wrote to the console and the log.
struct FileUpgrade {
    // Neither 0 nor -1, so a device that could not be opened is not mistaken for an upgrade that
    // ran.
    int result = 1;
    int start_mode = -1; // mode of the handle handed over
    std::string console;
    std::string log;
    ProgressLog progress;
};

// Opens the device in the given mode and hands the handle to firmware_upgrade, which closes it. If
// the opening fails, the defaults stay and the caller's check of start_mode stops the test.
FileUpgrade upgrade_from_file(Mode start, const std::vector<uint8_t> &image)
{
    FileUpgrade run;
    TempFile file(image);
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_device(start);
    if (handle) {
        // Read before the upgrade, because the handle must not be used once it has been handed
        // over.
        run.start_mode = handle->mode;
        run.result = firmware_upgrade(handle, file.path(), &run.progress, record_progress);
    }
    run.console = out.text();
    run.log = err.text();
    return run;
}

// ---- whole upgrades ----

TEST_F(Upgrade, FromApplicationRebootsWritesAndRunsTheNewVersion)
{
    std::vector<uint8_t> image = make_image(20 * PAGE, "2.5.0");
    FileUpgrade run = upgrade_from_file(Mode::Application, image);
    // Without this check a device that came up in its bootloader would skip the first reboot that
    // the test is about.
    ASSERT_EQ(run.start_mode, DEV_MODE_APP);
    const std::string &console = run.console;
    const std::vector<int> &progress = run.progress.values;

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(pellsim::first_device().flash(), image);
    EXPECT_TRUE(pellsim::first_device().verified());
    EXPECT_TRUE(pellsim::first_device().done_received());
    EXPECT_EQ(pellsim::first_device().mode(), Mode::Application);
    EXPECT_EQ(pellsim::first_device().app_version(), "2.5.0");
    // Two reboots are expected, one into the bootloader before the upload and one into the new
    // application before the flag is set.
    EXPECT_TRUE(appears_in_order(console, {"Waiting for Device to Reboot...Done\n", "Device Used",
                                           "Uploading Firmware\n", "] 0%\r", "] 100%\r\n",
                                           "Waiting for Device to Reboot...Done\n", "Device Used",
                                           "Setting Flag\n", "Upgrade Successfull\n"}));
    // The bar on the console and the callback must report the same percentages in the same order.
    EXPECT_EQ(progress_percentages(console), progress);
    EXPECT_TRUE(logged_exactly(run.log, {}));

    std::vector<RequestKind> kinds = request_kinds();
    ASSERT_GE(kinds.size(), 2u);
    // The reset must reach the running application first, and "done" must come last, after the new
    // version is up. The requests between are pinned by the bootloader test below.
    EXPECT_EQ(kinds.front(), RequestKind::Reset);
    EXPECT_EQ(pellsim::first_device().requests().front().mode, Mode::Application);
    EXPECT_EQ(kinds.back(), RequestKind::Done);
}

// Nine pages make three requests, so progress reads 0, 33 and 66 before the writes and 100 after
// the last. There is no reset ahead of the mem query because the device is already in its
// bootloader.
TEST_F(Upgrade, FromBootloaderStartsWritingAtOnce)
{
    std::vector<uint8_t> image = make_image(9 * PAGE, "3.0.1-rc2");
    FileUpgrade run = upgrade_from_file(Mode::Bootloader, image);
    ASSERT_EQ(run.start_mode, DEV_MODE_BOOT);
    const std::string &console = run.console;
    const std::vector<int> &progress = run.progress.values;

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(pellsim::first_device().flash(), image);
    EXPECT_EQ(pellsim::first_device().app_version(), "3.0.1-rc2");
    EXPECT_TRUE(pellsim::first_device().done_received());
    EXPECT_TRUE(
        appears_in_order(console, {"Uploading Firmware\n", "] 0%\r", "] 33%\r", "] 66%\r",
                                   "] 100%\r\n", "Waiting for Device to Reboot...Done\n",
                                   "Device Used", "Setting Flag\n", "Upgrade Successfull\n"}));
    // The first and the last occurrence are the same position, so the text appears once.
    EXPECT_EQ(console.find("Waiting for Device to Reboot"),
              console.rfind("Waiting for Device to Reboot"))
        << "only the final reboot";
    EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 100}));
    EXPECT_TRUE(logged_exactly(run.log, {}));
    EXPECT_EQ(request_kinds(), (std::vector<RequestKind>{
                                   RequestKind::Mem, RequestKind::FlashWrite,
                                   RequestKind::FlashWrite, RequestKind::FlashWrite,
                                   RequestKind::Verify, RequestKind::Reset, RequestKind::Done}));
}

// Takes the same way as an upgrade from a file, but the image comes as a pointer and a length. The
// vector must stay alive until the call returns.
TEST_F(Upgrade, ImageInMemoryFromApplication)
{
    std::vector<uint8_t> image = make_image(4 * PAGE, "4.0.0");
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    pellsim::set_fast_reads(true);

    dev_handle *handle = open_device(Mode::Application);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_firmware_upgrade(handle, image.data(), image.size(), &progress, record_progress), 0);
    EXPECT_TRUE(logged_exactly(err.text(), {}));
    EXPECT_TRUE(appears_in_order(out.text(), {"Waiting for Device to Reboot...Done\n",
                                              "Uploading Firmware\n", "Upgrade Successfull\n"}));
    EXPECT_EQ(pellsim::first_device().flash(), image);
    EXPECT_EQ(pellsim::first_device().app_version(), "4.0.0");
}

// ---- the requests for small images ----

struct PagesCase {
    // For four pages the writes are {0, 384} and {3, 128}: the second starts at page 3 and carries
    // the one page of 128 bytes that is left.
    uint32_t pages;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // (first page, bytes)
    std::vector<int> progress;
};

class RequestsPerImage : public Upgrade, public ::testing::WithParamInterface<PagesCase>
{
};

// The reboot at the end is refused: what matters here happens before it, and stopping there
// saves the reboot pause.
TEST_P(RequestsPerImage, WritesThreePagesPerRequestWithProgressBeforeEach)
{
    const PagesCase &row = GetParam();
    std::vector<uint8_t> image = make_image(row.pages * PAGE);
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    pellsim::set_fast_reads(true);
    dev_handle *handle = open_device(Mode::Bootloader);
    ASSERT_NE(handle, nullptr);
    // Injected after the opening and aimed at the reset, so the mem query, the writes and the
    // verify still succeed.
    pellsim::first_device().inject(pellsim::Fault::NegativeStatus, RequestKind::Reset);

    // The -1 comes from the refused reset alone. The test does not close the handle, so TearDown
    // also checks that doit closes it on this failure.
    EXPECT_EQ(doit(handle, image.data(), image.size(), &progress, record_progress), -1);

    EXPECT_EQ(flash_writes(), row.writes);
    EXPECT_EQ(progress.values, row.progress);
    std::string console = out.text();
    EXPECT_EQ(progress_percentages(console), row.progress);
    EXPECT_TRUE(appears_in_order(console, {"Uploading Firmware\n", "] 100%\r\n"}));
    EXPECT_EQ(pellsim::first_device().flash(), image);
    // The expected list follows from the row: one mem query, one flash write per entry, then the
    // verify and the reset that is refused.
    std::vector<RequestKind> kinds = {RequestKind::Mem};
    kinds.insert(kinds.end(), row.writes.size(), RequestKind::FlashWrite);
    kinds.push_back(RequestKind::Verify);
    kinds.push_back(RequestKind::Reset);
    EXPECT_EQ(request_kinds(), kinds);
    EXPECT_TRUE(pellsim::first_device().verified());
}

// Percentages are rounded down: with seven pages, 3/7 gives 42 and 6/7 gives 85. Up to three pages
// fit into one request, so progress goes straight from 0 to 100.
INSTANTIATE_TEST_SUITE_P(
    Pages, RequestsPerImage,
    ::testing::Values(PagesCase{1, {{0, 128}}, {0, 100}},
                      PagesCase{2, {{0, 256}}, {0, 100}}, PagesCase{3, {{0, 384}}, {0, 100}},
                      PagesCase{4, {{0, 384}, {3, 128}}, {0, 75, 100}},
                      PagesCase{5, {{0, 384}, {3, 256}}, {0, 60, 100}},
                      PagesCase{6, {{0, 384}, {3, 384}}, {0, 50, 100}},
                      PagesCase{7, {{0, 384}, {3, 384}, {6, 128}}, {0, 42, 85, 100}}),
    [](const ::testing::TestParamInfo<PagesCase> &info) {
        return std::to_string(info.param.pages) + "Pages";
    });

// ---- pages too large for three in one request ----

struct LargePageCase {
    // Here the second number of a pair counts pages, not bytes as in PagesCase; the test
    // multiplies it by the page size.
    uint32_t page_size;
    uint32_t pages;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // (first page, pages)
};

class LargePages : public Upgrade, public ::testing::WithParamInterface<LargePageCase>
{
};

TEST_P(LargePages, SendAsManyWholePagesAsFitIntoOneRequest)
{
    const LargePageCase &row = GetParam();
    pellsim::Geometry geometry;
    // The flash has twice as many pages as the image, all of them given to the application, so the
    // image fits and the size of a request is what limits the writes.
    geometry.pages = row.pages * 2;
    geometry.total = geometry.pages * row.page_size;
    geometry.sectors = 4;
    geometry.app = geometry.total;
    pellsim::first_device().set_geometry(geometry);
    std::vector<uint8_t> image = make_image(row.pages * row.page_size);
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    pellsim::set_fast_reads(true);
    dev_handle *handle = open_device(Mode::Bootloader);
    ASSERT_NE(handle, nullptr);
    pellsim::first_device().inject(pellsim::Fault::NegativeStatus, RequestKind::Reset);

    EXPECT_EQ(doit(handle, image.data(), image.size(), &progress, record_progress), -1);

    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (const auto &write : row.writes)
        expected.emplace_back(write.first, write.second * row.page_size);
    EXPECT_EQ(flash_writes(), expected);
    EXPECT_EQ(pellsim::first_device().flash(), image);
    // Checked on the bytes the device received, so the head and the separator count towards the
    // limit as well as the pages.
    for (const pellsim::Request &request : pellsim::first_device().requests())
        EXPECT_LE(request.raw.size(), size_t(CMD_BUF_SIZE));
    // One report comes before each request and one after the last, however many pages a request
    // holds.
    ASSERT_EQ(progress.values.size(), row.writes.size() + 1) << "before each request, then 100";
    EXPECT_EQ(progress.values.back(), 100);
}

// The head and separator take 23 bytes when the page index takes one. Three pages of 163 are 489
// bytes, 512 in all. From page 24 on the index takes two bytes and the sum would be 513, so two
// pages are sent. Three pages of 170 are too many from the start, while a single page of 488 comes
// to 511 and fits.
INSTANTIATE_TEST_SUITE_P(
    PageSizes, LargePages,
    ::testing::Values(
        // Three pages fit while the page index takes one byte, two once it takes two.
        LargePageCase{163,
                      30,
                      {{0, 3},
                       {3, 3},
                       {6, 3},
                       {9, 3},
                       {12, 3},
                       {15, 3},
                       {18, 3},
                       {21, 3},
                       {24, 2},
                       {26, 2},
                       {28, 2}}},
        LargePageCase{170, 5, {{0, 2}, {2, 2}, {4, 1}}},
        LargePageCase{256, 3, {{0, 1}, {1, 1}, {2, 1}}}, LargePageCase{488, 2, {{0, 1}, {1, 1}}}),
    [](const ::testing::TestParamInfo<LargePageCase> &info) {
        return "Page" + std::to_string(info.param.page_size);
    });

// ---- single steps ----

TEST_F(Upgrade, RebootClosesTheHandleAndPausesTwoSeconds)
{
    StdoutCapture out;
    dev_handle *handle = open_device(Mode::Application);
    ASSERT_NE(handle, nullptr);

    // Measured on the tests' own clock, the one the pause is expected to follow.
    auto start = test_now();
    // After a successful reset the handle is gone, so the test does not close it; TearDown fails
    // if it is still open.
    EXPECT_EQ(perf_reset(handle), 0);
    auto elapsed = test_now() - start;

    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_EQ(request_kinds(), std::vector<RequestKind>{RequestKind::Reset});
    EXPECT_TRUE(appears_in_order(out.text(), {"Waiting for Device to Reboot...Done\n"}));
}

// A failed perf_reset leaves the handle open and does not start the reboot pause, so its caller
// can still use the handle and has to close it.
TEST_F(Upgrade, RefusedRebootLeavesTheHandleToItsHolder)
{
    StdoutCapture out;
    StderrCapture err;
    pellsim::set_fast_reads(true);
    dev_handle *handle = open_device(Mode::Application);
    ASSERT_NE(handle, nullptr);
    pellsim::first_device().inject(pellsim::Fault::NegativeStatus, RequestKind::Reset);

    EXPECT_EQ(perf_reset(handle), -1);

    EXPECT_EQ(pellsim::open_handles(), 1);
    EXPECT_EQ(out.text().find("Waiting for Device"), std::string::npos);
    // Both layers log the failure, the sending of the command first and then the step that needed
    // it, and nothing else may appear.
    EXPECT_TRUE(logged_exactly(
        err.text(), {{"hid_send_cmd", "Command error"}, {"perf_reset", "could not reset device"}}));
    handle->close(handle);
}

struct FlashWriteCase {
    uint32_t index;
    uint32_t count;
    std::vector<uint8_t> head; // the CBOR part the device must receive
};

class FlashWriteLayout : public Upgrade, public ::testing::WithParamInterface<FlashWriteCase>
{
};

// Sends one flash_write and compares the raw request byte for byte: the row's head, one separator,
// then the data unchanged.
TEST_P(FlashWriteLayout, CborHeadThenSeparatorThenTheBytes)
{
    const FlashWriteCase &row = GetParam();
    std::vector<uint8_t> bytes = make_image(row.count);
    pellsim::set_fast_reads(true);
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_device(Mode::Bootloader);
    ASSERT_NE(handle, nullptr);

    // The return value is not looked at; the test is about what reached the device. The handle
    // stays with the caller and is closed next.
    flash_write(row.index, bytes.data(), bytes.size(), handle);
    handle->close(handle);

    ASSERT_EQ(pellsim::first_device().requests().size(), 1u);
    std::vector<uint8_t> expected = row.head;
    expected.push_back(0xFF);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(pellsim::first_device().requests()[0].raw, expected);
}

const std::vector<uint8_t> FLASH_WRITE_HEAD = {0xA1, 0x65, 'f', 'l', 'a', 's', 'h',
                                               0xA2, 0x65, 'w', 'r', 'i', 't', 'e'};
const std::vector<uint8_t> LEN_KEY = {0x63, 'l', 'e', 'n'};

// Joins the parts in the order they are sent: the fixed start, the page index, the "len" key and
// the byte count. index and count come already encoded, because their length depends on the value.
std::vector<uint8_t> flash_write_head(std::vector<uint8_t> index, std::vector<uint8_t> count)
{
    std::vector<uint8_t> head = FLASH_WRITE_HEAD;
    head.insert(head.end(), index.begin(), index.end());
    head.insert(head.end(), LEN_KEY.begin(), LEN_KEY.end());
    head.insert(head.end(), count.begin(), count.end());
    return head;
}

// The rows cover the integer widths of CBOR. Page 0 takes one byte. 128 is above 23 and needs a
// prefix and one byte, 300 (0x012C) and 384 (0x0180) a prefix and two, and 70000 (0x00011170) a
// prefix and four.
INSTANTIATE_TEST_SUITE_P(
    Requests, FlashWriteLayout,
    ::testing::Values(
        FlashWriteCase{0, 128, flash_write_head({0x00}, {0x18, 0x80})},
        FlashWriteCase{300, 384, flash_write_head({0x19, 0x01, 0x2C}, {0x19, 0x01, 0x80})},
        FlashWriteCase{70000, 1, flash_write_head({0x1A, 0x00, 0x01, 0x11, 0x70}, {0x01})}),
    [](const ::testing::TestParamInfo<FlashWriteCase> &info) {
        return "Page" + std::to_string(info.param.index);
    });

TEST_F(Upgrade, FlashWriteRefusesWhatDoesNotFitTheRequestBuffer)
{
    // 490 bytes at page 0 make a request of 513 bytes, one more than the largest that the 163-byte
    // page row above sends.
    std::vector<uint8_t> bytes = make_image(3 * 163 + 1);
    pellsim::set_fast_reads(true);
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_device(Mode::Bootloader);
    ASSERT_NE(handle, nullptr);

    EXPECT_LT(flash_write(0, bytes.data(), bytes.size(), handle), 0);
    // Adding the head's length to this count would wrap round to a small number and pass a plain
    // check of the sum, so it must be refused before any byte is copied.
    EXPECT_LT(flash_write(0, bytes.data(), UINT64_MAX, handle), 0) << "a count that wraps the sum";
    // Both calls must fail before sending, and the handle is still open afterwards for the test to
    // close.
    EXPECT_TRUE(pellsim::first_device().requests().empty());
    EXPECT_NE(err.text().find("flash_write"), std::string::npos);
    handle->close(handle);
}

} // namespace
