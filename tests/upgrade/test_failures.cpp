// The upgrade on its failure paths: every failure stops at once, says why, sends nothing more
// and leaves no handle open.
#include "upgrade_fixture.h"

#include "upgrade/device_upgrade.h"

#include <algorithm>
#include <functional>
#include <sys/stat.h>

using namespace upgrade_test;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

// Common base of the three parameterised suites below; it gives each test a freshly reset device.
class UpgradeFailure : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
};

// ---- every failure of the procedure ----

enum class ImageSource { File, NoPath, MissingFile };

// One failure and all it must leave behind. Both FailureTable tests run each row, so a change to a
// row has to hold for upgrade_run() and for device_upgrade(). The last three fields have defaults,
// and a row that needs another `source` must also spell out `result` and `image_length`.
struct FailureCase {
    const char *name;
    Mode start;
    // Null where the start mode, the file or the image length alone brings the failure about.
    std::function<void()> arrange;    // faults and replies, set up once the device is open
    std::vector<Logged> messages;     // every level-1 line, in order ("%PATH%" stands for the path)
    std::vector<std::string> console; // on standard output, in order
    std::vector<RequestKind> requests; // everything the device received
    upgrade_error error;
    std::string reason;      // the job's, whole ("%PATH%" stands for the path)
    upgrade_left_in left_in; // where the device was left: checked against the device itself
    // -1 for a failure of the procedure, -9 for an image file that cannot be read. The second test
    // derives its expected outcome from this difference.
    int result = -1;
    // Four pages of 128 bytes by default. Rows change it to hit one check: 513 bytes is one over
    // whole pages, 57345 is one over the application area, and 2 * 500 is two whole pages of a
    // 500-byte geometry, so that only the page size is at fault.
    uint64_t image_length = 4 * PAGE;
    ImageSource source = ImageSource::File;
};

class FailureTable : public UpgradeFailure, public ::testing::WithParamInterface<FailureCase>
{
};

// A list of one line, used as a row's whole console expectation. The first test also takes its
// last element to recognise rows that must end with this line.
const std::vector<std::string> UPGRADE_FAILED = {"Upgrade Failed\n"};

// Replaces the first "%PATH%" with the real path, which is known only at run time; the 6 is the
// placeholder's length. Text without the placeholder comes back unchanged, so callers can pass
// each message and reason through it.
std::string with_path(std::string text, const std::string &path)
{
    const size_t at = text.find("%PATH%");
    if (at != std::string::npos)
        text.replace(at, 6, path);
    return text;
}

// Runs upgrade_run() on a handle opened here and compares all that can be observed: result, error,
// reason, log, console, requests, and the device's own mode against the place the job reports.
TEST_P(FailureTable, StopsAtOnceWithItsMessageAndClosesEveryHandle)
{
    const FailureCase &row = GetParam();
    TempFile file(make_image(row.image_length));
    // Nothing is created under this name. The string must stay alive for the whole test, because
    // `path` may point into it.
    std::string missing = std::string(file.path()) + ".missing";
    const char *path = row.source == ImageSource::File          ? file.path()
                       : row.source == ImageSource::MissingFile ? missing.c_str()
                                                                : nullptr;
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    // The device is opened before the row's faults are set, so opening cannot use up a fault meant
    // for the upgrade.
    dev_handle *handle = open_device(row.start);
    ASSERT_NE(handle, nullptr);
    if (row.arrange)
        row.arrange();

    upgrade_job job;
    upgrade_job_init(&job, &progress, record_progress);
    int result = upgrade_run(&job, handle, path);
    // Both texts are fetched while the captures are still active, and the streams are restored
    // before any expectation can print.
    std::string console = out.text();
    std::string log = err.text();
    out.restore();
    err.restore();

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(job.error, row.error);
    EXPECT_EQ(job.reason, with_path(row.reason, missing));
    EXPECT_EQ(job.left_in, row.left_in) << upgrade_left_in_name(job.left_in);
    // Whether the row gets as far as Verify, which separates a device still running its old
    // application from one that has received the new image.
    const bool verified = std::find(row.requests.begin(), row.requests.end(),
                                    RequestKind::Verify) != row.requests.end();
    // A device that ends in its application without a Verify was never fully written and must
    // still run 1.0.0. DoneRefused ends there too, but after Verify, so the old version is not
    // demanded of it.
    if (row.left_in == UPGRADE_LEFT_APPLICATION && !verified) {
        EXPECT_EQ(pellsim::first_device().app_version(), "1.0.0") << "not the application it had";
    }
    // For an unknown place there is nothing to compare: the device may be off the bus. Otherwise
    // the simulator's mode has to confirm what the job claims.
    if (row.left_in != UPGRADE_LEFT_UNKNOWN) {
        EXPECT_TRUE(pellsim::first_device().attached());
        EXPECT_EQ(pellsim::first_device().mode(),
                  row.left_in == UPGRADE_LEFT_BOOTLOADER ? Mode::Bootloader : Mode::Application);
    }
    // A copy, because the row is const and shared with the other test, while the path differs on
    // each run.
    std::vector<Logged> messages = row.messages;
    for (Logged &message : messages)
        message.text = with_path(message.text, missing);
    EXPECT_TRUE(logged_exactly(log, messages));
    EXPECT_TRUE(appears_in_order(console, row.console));
    // A row whose console list does not end with the failure line, such as ResetRefused with its
    // empty list, demands that the line is absent. The test for an empty list comes first because
    // back() needs an element.
    bool failed_line = !row.console.empty() && row.console.back() == UPGRADE_FAILED.back();
    if (!failed_line) {
        EXPECT_EQ(console.find("Upgrade Failed"), std::string::npos);
    }
    EXPECT_EQ(console.find("Upgrade Successfull"), std::string::npos);
    EXPECT_EQ(request_kinds(), row.requests);
    // The test never closes `handle` itself: upgrade_run() takes it over and has to close it, or
    // its successor after a reboot, on each failure path.
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
}

// The same rows through the one upgrade of a listed device that every front end runs: the same
// error, reason and place, the version asked first of an application, and no handle left.
TEST_P(FailureTable, TheUpgradeOfAListedDeviceEndsTheSameWay)
{
    const FailureCase &row = GetParam();
    const std::vector<uint8_t> image = make_image(row.image_length);
    TempFile file(image);
    std::string missing = std::string(file.path()) + ".missing";
    // The device is only plugged in here, not opened, since device_upgrade() opens it from the
    // listing.
    pellsim::first_device().plug(row.start);
    dev_listing listing{};
    ASSERT_EQ(dev_list(&listing, 1), 1);
    if (row.arrange)
        row.arrange();

    device_upgrade_order order;
    order.listing = listing;
    // A readable image is handed over as bytes in memory. The other two sources go through
    // image_path, and NoPath leaves both the bytes and the path null.
    if (row.source == ImageSource::File) {
        order.image = image.data();
        order.image_size = image.size();
    } else {
        order.image_path = row.source == ImageSource::MissingFile ? missing.c_str() : nullptr;
    }
    StdoutCapture out;
    StderrCapture err;
    const device_result result = device_upgrade(std::move(order));
    out.restore();
    err.restore();

    // The result -9 stands for an unreadable image and has an outcome of its own; the other rows
    // count as a failed upgrade.
    EXPECT_EQ(result.outcome, row.result == -9 ? OUTCOME_IMAGE_UNUSABLE : OUTCOME_FAILED);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.reason, with_path(row.reason, missing));
    EXPECT_EQ(result.left_in, row.left_in) << upgrade_left_in_name(result.left_in);
    // Even a row with an unusable image reports an opened device, so the open comes before the
    // image is judged.
    EXPECT_TRUE(result.opened);
    std::vector<RequestKind> requests = row.requests;
    // Only an application is asked for its version first. ResetRefused, with {Reset} in its row,
    // therefore expects {Version, Reset} here, while a row that starts in the bootloader is
    // compared as it stands.
    if (row.start == Mode::Application)
        requests.insert(requests.begin(), RequestKind::Version);
    EXPECT_EQ(request_kinds(), requests);
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
}

using K = RequestKind;
// The requests up to the last write of a four-page image, for a device that starts in its
// bootloader. The second write is there because one request takes three 128-byte pages.
const std::vector<K> WRITTEN = {K::Mem, K::FlashWrite, K::FlashWrite};

// Appends to a copy, so WRITTEN can be reused: with {Verify, Reset} it gives Mem, two FlashWrites,
// Verify, Reset.
std::vector<K> then(std::vector<K> kinds, std::initializer_list<K> more)
{
    kinds.insert(kinds.end(), more);
    return kinds;
}

// Builds the reply now and returns a function that installs it once the test has reset and plugged
// the device. The capture is by value because `reply` is gone by then. A status of -1 together
// with a complete geometry shows that the status decides, even when the map could be read.
std::function<void()> reply_to_mem(const std::vector<FlashEntry> &entries, int status = 0)
{
    std::vector<uint8_t> reply = mem_reply(entries, status);
    return [reply] { pellsim::first_device().set_reply(RequestKind::Mem, reply); };
}

// Returns a function that sets the fault later, with the arguments copied for the same reason.
// `occurrence` counts requests of that kind: fault(NegativeStatus, Reset, 2) lets the reset into
// the bootloader pass and refuses the one that should bring the application back.
std::function<void()> fault(Fault kind, RequestKind request, int occurrence = 1)
{
    return [=] { pellsim::first_device().inject(kind, request, occurrence); };
}

// The first log line of any refused request; the line of the function that sent it follows. A
// request that breaks off in the transfer logs "HID Error" instead, as in MemQueryUnanswered.
const Logged COMMAND_ERROR = {"hid_send_cmd", "Command error"};
// A macro and not a constant, because the rows join it to the text before it as adjacent string
// literals, which works with literals only.
#define SENT_BACK "the device was sent back to its application"
// The one reason for a lacking map, a lacking field, a negative value and a value above 32 bits.
// Zero pages or sectors pass this check and are refused later, with their numbers in the reason.
const char *const NO_FLASH_MAP =
    "the bootloader's reply holds no \"Flash\" map with Pages, Total, Sectors and App";
// The console of a row in which no map was accepted at all. When the map is there but a field is
// bad, only UPGRADE_FAILED is expected.
const std::vector<std::string> NO_FLASH_DICT = {"can't find our dict: Flash\n", "Upgrade Failed\n"};

// The rows follow the order of the procedure, so each one's request list shows how far the upgrade
// got. Rows without a reply of their own meet 128-byte pages and an application area of 57344
// bytes. In SecondFlashWriteRefused the first write has carried pages 0 to 2 of four, hence 75%
// and a failure at page 3. An image that does not fit sends the device back only if this upgrade
// rebooted it: a row that starts in the bootloader has no second Reset.
const FailureCase FAILURES[] = {
    // Before the image is touched.
    {"ResetRefused",
     Mode::Application,
     fault(Fault::NegativeStatus, K::Reset),
     {COMMAND_ERROR,
      {"perf_reset", "could not reset device"},
      {"firmware_upgrade", "Unable to reboot device"}},
     {},
     {K::Reset},
     UPGRADE_ERR_REBOOT,
     "the reset request failed: refused with status -1",
     UPGRADE_LEFT_APPLICATION},
    {"BootloaderNeverComes",
     Mode::Application,
     [] { pellsim::first_device().set_never_return(true); },
     {{"firmware_upgrade", "bootloader not detected"}},
     {"Waiting for Device to Reboot...Done\n"},
     {K::Reset},
     UPGRADE_ERR_BOOTLOADER_LOST,
     "the bootloader did not come up within 5 s: not found",
     UPGRADE_LEFT_UNKNOWN},
    {"NoPathStillReboots",
     Mode::Application,
     nullptr,
     {{"firmware_upgrade", "specify a file"}},
     {"Waiting for Device to Reboot...Done\n"},
     {K::Reset},
     UPGRADE_ERR_NO_FILE,
     "no image file given",
     UPGRADE_LEFT_BOOTLOADER,
     -1,
     4 * PAGE,
     ImageSource::NoPath},
    {"FileUnreadable",
     Mode::Bootloader,
     nullptr,
     {{"file_size", "file %PATH% not found"}, {"firmware_upgrade", "could not open input file"}},
     {},
     {},
     UPGRADE_ERR_FILE,
     "%PATH% cannot be read as a regular file",
     UPGRADE_LEFT_BOOTLOADER,
     -9,
     4 * PAGE,
     ImageSource::MissingFile},
    // The geometry.
    {"MemQueryRefused",
     Mode::Bootloader,
     fault(Fault::NegativeStatus, K::Mem),
     {COMMAND_ERROR, {"doit", "can't talk to device"}},
     NO_FLASH_DICT,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the mem query failed: refused with status -1",
     UPGRADE_LEFT_BOOTLOADER},
    {"MemQueryRefusedDespiteGeometry",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(512, 65536, 64, 57344), -1),
     {COMMAND_ERROR, {"doit", "can't talk to device"}},
     NO_FLASH_DICT,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the mem query failed: refused with status -1",
     UPGRADE_LEFT_BOOTLOADER},
    {"MemQueryUnanswered",
     Mode::Bootloader,
     fault(Fault::ReadError, K::Mem),
     {{"hid_recv_packet", "HID Error: *"}, {"doit", "can't talk to device"}},
     NO_FLASH_DICT,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the mem query failed: disconnected",
     UPGRADE_LEFT_UNKNOWN},
    {"NoFlashMap",
     Mode::Bootloader,
     [] {
         // The status is good and the reply can be parsed, so no error is logged; the upgrade
         // fails only because the map it looks for is not there.
         uint8_t reply[] = {0x82, 0x00, 0xA1, 0x63, 'm', 'e', 'm', 0x01}; // [0, {"mem": 1}]
         // The bytes are copied into a vector, as the local array ends with this lambda while the
         // device answers later.
         pellsim::first_device().set_reply(K::Mem, std::vector<uint8_t>(reply, reply + sizeof reply));
     },
     {},
     NO_FLASH_DICT,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"NoPages",
     Mode::Bootloader,
     reply_to_mem({{"Total", 65536}, {"Sectors", 64}, {"App", 57344}}),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"NoTotal",
     Mode::Bootloader,
     reply_to_mem({{"Pages", 512}, {"Sectors", 64}, {"App", 57344}}),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"NoSectors",
     Mode::Bootloader,
     reply_to_mem({{"Pages", 512}, {"Total", 65536}, {"App", 57344}}),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"NoApp",
     Mode::Bootloader,
     reply_to_mem({{"Pages", 512}, {"Total", 65536}, {"Sectors", 64}}),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"PagesNegative",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(-1, 65536, 64, 57344)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"TotalAbove32Bits",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(512, int64_t(1) << 32, 64, 57344)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP,
     UPGRADE_LEFT_BOOTLOADER},
    {"NoPagesAtAll",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(0, 65536, 64, 57344)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the flash geometry cannot be divided into pages and sectors (pages 0, total 65536, sectors "
     "64)",
     UPGRADE_LEFT_BOOTLOADER},
    {"NoSectorsAtAll",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(512, 65536, 0, 57344)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the flash geometry cannot be divided into pages and sectors (pages 512, total 65536, sectors "
     "0)",
     UPGRADE_LEFT_BOOTLOADER},
    {"TotalBelowPages",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(512, 511, 1, 57344)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the flash geometry cannot be divided into pages and sectors (pages 512, total 511, sectors "
     "1)",
     UPGRADE_LEFT_BOOTLOADER},
    {"TotalBelowSectors",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(4, 100, 200, 100)),
     {},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_NO_GEOMETRY,
     "the flash geometry cannot be divided into pages and sectors (pages 4, total 100, sectors "
     "200)",
     UPGRADE_LEFT_BOOTLOADER},
    {"PageTooLargeForARequest",
     Mode::Bootloader,
     reply_to_mem(geometry_entries(128, 128 * 500, 64, 128 * 500)),
     {},
     {"Upgrade Failed\n"},
     {K::Mem},
     UPGRADE_ERR_PAGE_TOO_LARGE,
     "one 500-byte flash page does not fit into a 512-byte flash write request",
     UPGRADE_LEFT_BOOTLOADER,
     -1,
     2 * 500},
    // The image against the geometry: App is tested before the page size.
    {"ImageOneByteOverApp",
     Mode::Bootloader,
     nullptr,
     {{"doit", "App wont fit: Application: 57345 > Free Space 57344"}},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_IMAGE_TOO_LARGE,
     "the image (57345 bytes) is larger than the application area (57344 bytes)",
     UPGRADE_LEFT_BOOTLOADER,
     -1,
     57344 + 1},
    {"ImageNotWholePages",
     Mode::Bootloader,
     nullptr,
     {{"doit", "invalid image length, not a multiple of 128 [80]"}},
     UPGRADE_FAILED,
     {K::Mem},
     UPGRADE_ERR_IMAGE_NOT_PAGED,
     "the image (513 bytes) is not a whole number of 128-byte flash pages",
     UPGRADE_LEFT_BOOTLOADER,
     -1,
     4 * PAGE + 1},
    // An image that does not fit a device this upgrade rebooted: back to its application.
    {"OverAppFromApplicationGoesBack",
     Mode::Application,
     nullptr,
     {{"doit", "App wont fit: Application: 57345 > Free Space 57344"}},
     {"Waiting for Device to Reboot...Done\n", "Waiting for Device to Reboot...Done\n",
      "Upgrade Failed\n"},
     {K::Reset, K::Mem, K::Reset},
     UPGRADE_ERR_IMAGE_TOO_LARGE,
     "the image (57345 bytes) is larger than the application area (57344 bytes); " SENT_BACK,
     UPGRADE_LEFT_APPLICATION,
     -1,
     57344 + 1},
    {"NotWholePagesFromApplicationGoesBack",
     Mode::Application,
     nullptr,
     {{"doit", "invalid image length, not a multiple of 128 [80]"}},
     {"Waiting for Device to Reboot...Done\n", "Waiting for Device to Reboot...Done\n",
      "Upgrade Failed\n"},
     {K::Reset, K::Mem, K::Reset},
     UPGRADE_ERR_IMAGE_NOT_PAGED,
     "the image (513 bytes) is not a whole number of 128-byte flash pages; " SENT_BACK,
     UPGRADE_LEFT_APPLICATION,
     -1,
     4 * PAGE + 1},
    {"OneMebibyteFromApplicationGoesBack",
     Mode::Application,
     nullptr,
     {{"doit", "App wont fit: Application: 1048576 > Free Space 57344"}},
     {"Waiting for Device to Reboot...Done\n", "Waiting for Device to Reboot...Done\n",
      "Upgrade Failed\n"},
     {K::Reset, K::Mem, K::Reset},
     UPGRADE_ERR_IMAGE_TOO_LARGE,
     "the image (1048576 bytes) is larger than the application area (57344 bytes); " SENT_BACK,
     UPGRADE_LEFT_APPLICATION,
     -1,
     1 << 20},
    {"ReturnRefusedSaysTheDeviceWaitsInItsBootloader",
     Mode::Application,
     fault(Fault::NegativeStatus, K::Reset, 2),
     {{"doit", "App wont fit: Application: 57345 > Free Space 57344"},
      COMMAND_ERROR,
      {"perf_reset", "could not reset device"}},
     {"Waiting for Device to Reboot...Done\n", "Upgrade Failed\n"},
     {K::Reset, K::Mem, K::Reset},
     UPGRADE_ERR_IMAGE_TOO_LARGE,
     "the image (57345 bytes) is larger than the application area (57344 bytes); the device "
     "waits in its bootloader: an upgrade with a fitting image recovers it",
     UPGRADE_LEFT_BOOTLOADER,
     -1,
     57344 + 1},
    // Writing and after.
    {"SecondFlashWriteRefused",
     Mode::Bootloader,
     fault(Fault::NegativeStatus, K::FlashWrite, 2),
     {COMMAND_ERROR, {"doit", "Upgrade failed"}},
     {"Uploading Firmware\n", "] 0%\r", "] 75%\r", "Upgrade Failed\n"},
     WRITTEN,
     UPGRADE_ERR_WRITE,
     "the write of page 3 failed: refused with status -1",
     UPGRADE_LEFT_BOOTLOADER},
    {"VerifyRefused",
     Mode::Bootloader,
     fault(Fault::NegativeStatus, K::Verify),
     {COMMAND_ERROR, {"doit", "Firmware verification failed"}},
     {"] 100%\r\n", "Upgrade Failed\n"},
     then(WRITTEN, {K::Verify}),
     UPGRADE_ERR_VERIFY,
     "the verify request failed: refused with status -1",
     UPGRADE_LEFT_BOOTLOADER},
    {"SecondResetRefused",
     Mode::Bootloader,
     fault(Fault::NegativeStatus, K::Reset),
     {COMMAND_ERROR, {"perf_reset", "could not reset device"}, {"doit", "Unable to reboot device"}},
     UPGRADE_FAILED,
     then(WRITTEN, {K::Verify, K::Reset}),
     UPGRADE_ERR_REBOOT,
     "the reset request failed: refused with status -1",
     UPGRADE_LEFT_BOOTLOADER},
    {"ApplicationNeverComes",
     Mode::Bootloader,
     [] { pellsim::first_device().set_never_return(true); },
     {{"doit", "Device not found"}},
     {"Waiting for Device to Reboot...Done\n", "Upgrade Failed\n"},
     then(WRITTEN, {K::Verify, K::Reset}),
     UPGRADE_ERR_APPLICATION_LOST,
     "the new application did not come up within 10 s: not found",
     UPGRADE_LEFT_UNKNOWN},
    {"DoneRefused",
     Mode::Bootloader,
     fault(Fault::NegativeStatus, K::Done),
     {COMMAND_ERROR, {"set_flag", "could not reset device"}, {"doit", "Unable to set flag"}},
     {"Waiting for Device to Reboot...Done\n", "Upgrade Failed\n"},
     then(WRITTEN, {K::Verify, K::Reset, K::Done}),
     UPGRADE_ERR_DONE,
     "the done request failed: refused with status -1",
     UPGRADE_LEFT_APPLICATION},
};

// GoogleTest builds the test names from these, so they have to be unique and hold only letters and
// digits. Both tests of FailureTable are run for each row.
INSTANTIATE_TEST_SUITE_P(Rows, FailureTable, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- the device leaves the bus at any step ----

struct LossCase {
    // One point at which the device vanishes, named by a request kind and its count, with the
    // error and the whole reason expected for it.
    const char *name;
    // The request during which the connection breaks. It is still recorded by the device, which
    // lets the test demand that it is the last one.
    RequestKind request;
    int occurrence; // counted from the start of the upgrade
    upgrade_error error;
    const char *reason;
};

class DeviceLost : public UpgradeFailure, public ::testing::WithParamInterface<LossCase>
{
};

// Starts from the application so that both resets take place, and breaks the connection at one
// request. Wherever that happens, the job must fail, call the device's place unknown and send
// nothing further.
TEST_P(DeviceLost, NeverSucceedsAndClosesEveryHandle)
{
    const LossCase &row = GetParam();
    // Seven pages need three writes, starting at pages 0, 3 and 6. This is why the LastWrite row
    // breaks the third write and expects page 6 in its reason.
    TempFile file(make_image(7 * PAGE, "9.9.9"));
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_device(Mode::Application);
    ASSERT_NE(handle, nullptr);
    // Injected after the open, just before the run, so the count covers the upgrade's own
    // requests.
    pellsim::first_device().inject(Fault::Disconnect, row.request, row.occurrence);

    upgrade_job job;
    upgrade_job_init(&job, &progress, record_progress);
    int result = upgrade_run(&job, handle, file.path());
    std::string console = out.text();
    out.restore();
    err.restore();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(job.error, row.error);
    EXPECT_EQ(job.reason, std::string(row.reason));
    EXPECT_EQ(job.left_in, UPGRADE_LEFT_UNKNOWN) << "the device is gone";
    EXPECT_EQ(console.find("Upgrade Successfull"), std::string::npos);
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
    // Stops the test here if nothing was recorded, because back() on an empty list is undefined.
    ASSERT_FALSE(pellsim::first_device().requests().empty());
    EXPECT_EQ(pellsim::first_device().requests().back().kind, row.request) << "nothing sent after the loss";
}

// One row for each kind of request in the procedure, with a second one for Reset and for
// FlashWrite. The two resets give the same error and reason, so only the count tells them apart:
// the first leads to the bootloader, the second to the new application.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceLost,
    ::testing::Values(LossCase{"FirstReset", K::Reset, 1, UPGRADE_ERR_REBOOT,
                               "the reset request failed: disconnected"},
                      LossCase{"MemQuery", K::Mem, 1, UPGRADE_ERR_NO_GEOMETRY,
                               "the mem query failed: disconnected"},
                      LossCase{"FirstWrite", K::FlashWrite, 1, UPGRADE_ERR_WRITE,
                               "the write of page 0 failed: disconnected"},
                      LossCase{"LastWrite", K::FlashWrite, 3, UPGRADE_ERR_WRITE,
                               "the write of page 6 failed: disconnected"},
                      LossCase{"Verify", K::Verify, 1, UPGRADE_ERR_VERIFY,
                               "the verify request failed: disconnected"},
                      LossCase{"SecondReset", K::Reset, 2, UPGRADE_ERR_REBOOT,
                               "the reset request failed: disconnected"},
                      LossCase{"Done", K::Done, 1, UPGRADE_ERR_DONE,
                               "the done request failed: disconnected"}),
    [](const ::testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

// ---- image files of every shape ----

enum class FileShape { Missing, Unreadable, Empty, Directory, ExactlyApp, OverApp, PartPage };

// A kind of image file and what upgrade_run() must make of it: -9 if it cannot be read, -1 if its
// content is refused, 0 if it is written.
struct FileCase {
    const char *name;
    FileShape shape;
    int result;
    // A Mem query does not count, since an image of the wrong size is refused only after the
    // geometry has been read.
    bool writes_anything; // whether any flash write or verify reached the device
    upgrade_error error;
};

class ImageFiles : public UpgradeFailure, public ::testing::WithParamInterface<FileCase>
{
};

// Makes a file of the row's shape, runs the upgrade on a device in its bootloader and checks that
// flash is touched for a fitting image only.
TEST_P(ImageFiles, OnlyAWholeFittingImageIsWritten)
{
    const FileCase &row = GetParam();
    // Permission bits do not keep root from reading, so this row could not fail as expected and is
    // skipped.
    if (row.shape == FileShape::Unreadable && geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    // Taken from the simulator's default geometry, so the two rows at the limit follow it if it
    // changes.
    const uint32_t app = pellsim::Geometry().app;
    // PartPage gives 2 * 128 + 7 = 263 bytes. The shapes not named here get an empty file, the
    // unreadable one included; it must still end with -9, which shows that the failed read is
    // reported before the missing content.
    size_t length = row.shape == FileShape::ExactlyApp ? app
                    : row.shape == FileShape::OverApp  ? app + 1
                    : row.shape == FileShape::PartPage ? 2 * PAGE + 7
                                                       : 0;
    std::vector<uint8_t> image = make_image(length, "7.7.7");
    TempFile file(image);
    std::string path = file.path();
    std::string directory = path + ".dir";
    if (row.shape == FileShape::Missing)
        path += ".missing";
    // Done after the file has been written, because without permission bits its owner cannot open
    // it either.
    if (row.shape == FileShape::Unreadable)
        chmod(path.c_str(), 0);
    // A directory exists and has a path, but is not a regular file, so it must be refused like a
    // missing one. It gets a name of its own beside the temporary file.
    if (row.shape == FileShape::Directory) {
        mkdir(directory.c_str(), 0700);
        path = directory;
    }
    ProgressLog progress;
    StdoutCapture out;
    StderrCapture err;
    dev_handle *handle = open_device(Mode::Bootloader);
    ASSERT_NE(handle, nullptr);

    upgrade_job job;
    upgrade_job_init(&job, &progress, record_progress);
    int result = upgrade_run(&job, handle, path.c_str());
    out.restore();
    err.restore();
    // Removed as soon as the run is over; rmdir() works because nothing was put into the
    // directory.
    if (row.shape == FileShape::Directory)
        rmdir(directory.c_str());

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(job.error, row.error) << job.reason;
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
    // Gathers over all requests, as a single write or verify is enough to break the promise for a
    // refused image.
    bool wrote = false;
    for (const pellsim::Request &request : pellsim::first_device().requests())
        wrote |= request.kind == K::FlashWrite || request.kind == K::Verify;
    EXPECT_EQ(wrote, row.writes_anything);
    // Reached by ExactlyApp alone. The flash must match the image byte for byte, which shows that
    // the last page of a completely filled area is written too.
    if (result == 0) {
        EXPECT_EQ(pellsim::first_device().flash(), image);
        EXPECT_TRUE(pellsim::first_device().done_received());
        EXPECT_EQ(progress.values.back(), 100);
    }
}

// The two sizes around the limit show that the area may be filled exactly. One byte more is also
// no whole number of pages, yet the error is the size, because the area is tested first. An empty
// file can be read, so it gets -1 and not -9.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ImageFiles,
    ::testing::Values(
        FileCase{"Missing", FileShape::Missing, -9, false, UPGRADE_ERR_FILE},
        FileCase{"Unreadable", FileShape::Unreadable, -9, false, UPGRADE_ERR_FILE},
        FileCase{"EmptyIsRefused", FileShape::Empty, -1, false, UPGRADE_ERR_EMPTY_IMAGE},
        FileCase{"Directory", FileShape::Directory, -9, false, UPGRADE_ERR_FILE},
        FileCase{"ExactlyApp", FileShape::ExactlyApp, 0, true, UPGRADE_OK},
        FileCase{"OneByteOverApp", FileShape::OverApp, -1, false, UPGRADE_ERR_IMAGE_TOO_LARGE},
        FileCase{"PartOfAPage", FileShape::PartPage, -1, false, UPGRADE_ERR_IMAGE_NOT_PAGED}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

} // namespace
