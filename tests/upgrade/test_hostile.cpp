// A broken or hostile device, or an unusable image: every run returns, says why, and never
// reports a success that the device did not earn.
#include "upgrade_fixture.h"

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace upgrade_test;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;
using K = RequestKind;

namespace
{

// 3221225472 bytes: too large for a signed 32-bit size, and the number that the expected messages
// quote.
constexpr uint64_t HUGE_IMAGE = 3ull << 30; // 3 GiB, sparse on disk

// A stale reply [0] in one input report.
std::vector<uint8_t> stale_zero()
{
    return {0x02, 0x02, 0x81, 0x00};
}

// A report that claims more reports follow, forever.
std::vector<uint8_t> endless_part()
{
    std::vector<uint8_t> report(65, 0xA5);
    report[0] = 0x02;
    report[1] = 0x80;
    return report;
}

// Puts count copies of one report on the first device, to be read ahead of its answers to later
// requests.
void queue(const std::vector<uint8_t> &report, int count)
{
    for (int i = 0; i < count; ++i)
        pellsim::first_device().queue_input_report(report);
}

// Pages is a valid four-page image, Empty a file of zero bytes, and Huge a file of HUGE_IMAGE
// bytes without written content.
enum class Image { Pages, Empty, Huge };

// The three callbacks act at successive moments: before the opening, between the opening and the
// upgrade, and at each progress report. Any of them may be null. Rows are filled by position.
struct HostileCase {
    const char *name;
    Mode start;
    Image image;
    std::function<void()> before_open;    // the device as it shows itself from the start
    std::function<void()> after_open;     // what waits on the opened handle
    std::function<void(int)> on_progress; // what arrives while the pages are written
    std::vector<Logged> messages;         // level-1 lines of fixed words that must appear
    std::vector<K> requests;              // everything the device received
    int result;
    upgrade_error error;
    const char *reason; // the job's, whole
};

// A file of the row's shape that lives as long as the object.
class ImageFile
{
  public:
    explicit ImageFile(Image shape)
        : file_(shape == Image::Pages ? make_image(4 * PAGE) : std::vector<uint8_t>{})
    {
        // Lengthening the empty file leaves a hole, so it reports 3 GiB while taking almost no
        // disk space.
        if (shape == Image::Huge)
            truncate(file_.path(), off_t(HUGE_IMAGE));
    }
    const char *path() const { return file_.path(); }

  private:
    TempFile file_;
};

// ru_maxrss is the highest use so far, in KiB on Linux, and never falls. The difference between
// two readings is therefore the growth beyond the earlier peak.
long peak_rss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct ProgressHook {
    ProgressLog log;
    std::function<void(int)> hook;
};

// The percentage is recorded before the row's hook runs, so the hook can queue reports that are
// waiting when the upgrade continues.
void progress_with_hook(int percent, void *context)
{
    auto *progress = static_cast<ProgressHook *>(context);
    progress->log.values.push_back(percent);
    if (progress->hook)
        progress->hook(percent);
}

class HostileDevice : public ::testing::TestWithParam<HostileCase>
{
  protected:
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
};

// Plugs the device in the row's mode, opens it, runs the upgrade and checks that it failed for the
// stated reason. No row expects a success, so the checks against the success line and the "done"
// request need no condition.
TEST_P(HostileDevice, ReturnsSaysWhyAndNeverClaimsSuccess)
{
    const HostileCase &row = GetParam();
    ImageFile image(row.image);
    ProgressHook progress{{}, row.on_progress};
    StdoutCapture out;
    StderrCapture err;
    pellsim::first_device().plug(row.start);
    if (row.before_open)
        row.before_open();
    dev_handle *handle = usb_init();
    ASSERT_NE(handle, nullptr) << "opening must return a handle even on a chattering device";
    if (row.after_open)
        row.after_open();
    // Measured after the opening, so that the growth belongs to upgrade_run.
    const long rss_before = peak_rss_kib();

    upgrade_job job;
    upgrade_job_init(&job, &progress, progress_with_hook);
    const int result = upgrade_run(&job, handle, image.path());
    const std::string console = out.text();
    const std::string log = err.text();
    out.restore();
    err.restore();

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(job.error, row.error);
    std::string reason = row.reason;
    // The temporary file's path is known only at run time, so a row writes the six characters
    // %PATH% in its place.
    const size_t at = reason.find("%PATH%");
    if (at != std::string::npos)
        reason.replace(at, 6, image.path());
    EXPECT_EQ(job.reason, reason);
    for (const Logged &message : row.messages) {
        // Matches a line such as "[E] doit(12): ... Firmware verification failed" with whatever
        // line number. [^\n]* keeps the function and the text on the same line.
        const std::regex line("\\[E\\] " + regex_escape(message.function) + "\\(\\d+\\): [^\n]*" +
                              regex_escape(message.text));
        EXPECT_TRUE(std::regex_search(log, line))
            << message.function << ": " << message.text << "\n"
            << log;
    }
    EXPECT_EQ(console.find("Upgrade Successfull"), std::string::npos) << console;
    EXPECT_FALSE(pellsim::first_device().done_received());
    // The whole list is compared, so a repeated request or one sent after the failure is caught
    // too.
    EXPECT_EQ(request_kinds(), row.requests);
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
    // The limit is 256 MiB, far below the 3 GiB that reading the huge image into memory would
    // take.
    EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "the image was read whole";
}

// Four pages at three per request make two writes, after the mem query. Defined above HOSTILE
// because that table copies it while being initialised.
const std::vector<K> WRITES = {K::Mem, K::FlashWrite, K::FlashWrite};

// Takes the list by value, so WRITES itself stays unchanged for the next row.
std::vector<K> then(std::vector<K> kinds, std::initializer_list<K> more)
{
    kinds.insert(kinds.end(), more);
    return kinds;
}

const char *const NO_FLASH_MAP =
    "the bootloader's reply holds no \"Flash\" map with Pages, Total, Sectors and App";

// The request list shows how far a run got: nothing for the empty image, which is refused before
// the reset, and the mem query alone where the geometry or the image size is at fault.
const HostileCase HOSTILE[] = {
    {"ReportsWithoutPauseFromTheStart",
     Mode::Bootloader,
     Image::Pages,
     [] { pellsim::first_device().set_flood_on_open(20000); },
     nullptr,
     nullptr,
     {},
     {K::Mem},
     -1,
     UPGRADE_ERR_NO_GEOMETRY,
     NO_FLASH_MAP},
    {"ReplyThatNeverEnds",
     Mode::Bootloader,
     Image::Pages,
     nullptr,
     [] { queue(endless_part(), 20000); },
     nullptr,
     {},
     {K::Mem},
     -1,
     UPGRADE_ERR_NO_GEOMETRY,
     "the mem query failed: malformed report"},
    {"StaleZerosBeforeARefusedVerify",
     Mode::Bootloader,
     Image::Pages,
     nullptr,
     [] { pellsim::first_device().inject(Fault::NegativeStatus, K::Verify); },
     [](int percent) {
         // The zeros are queued after the last write and before the verify request. Taken as its
         // answer, they would hide the refusal with status -1.
         if (percent == 100)
             queue(stale_zero(), 2);
     },
     {{"hid_send_cmd", "Command error"}, {"doit", "Firmware verification failed"}},
     then(WRITES, {K::Verify}),
     -1,
     UPGRADE_ERR_VERIFY,
     "the verify request failed: refused with status -1"},
    {"EveryRequestAnsweredTwiceAndVerifyRefused",
     Mode::Bootloader,
     Image::Pages,
     nullptr,
     [] {
         // Requests 1 to 4 are the mem query, the two writes and the verify. A second answer left
         // over from a write must not be taken for the verify's.
         for (int request = 1; request <= 4; ++request)
             pellsim::first_device().inject(Fault::AnsweredTwice, K::Any, request);
         pellsim::first_device().inject(Fault::NegativeStatus, K::Verify);
     },
     nullptr,
     {{"hid_send_cmd", "Command error"}, {"doit", "Firmware verification failed"}},
     then(WRITES, {K::Verify}),
     -1,
     UPGRADE_ERR_VERIFY,
     "the verify request failed: refused with status -1"},
    {"AppLargerThanTotal",
     Mode::Bootloader,
     Image::Pages,
     [] {
         pellsim::Geometry geometry;
         // The default total is 65536, so app becomes 69632, the two numbers in the expected
         // reason.
         geometry.app = geometry.total + 4096;
         pellsim::first_device().set_geometry(geometry);
     },
     nullptr,
     nullptr,
     {},
     {K::Mem},
     -1,
     UPGRADE_ERR_NO_GEOMETRY,
     "the flash geometry gives the application more than the whole flash (app 69632, total 65536)"},
    {"EmptyImageLeavesTheApplicationRunning",
     Mode::Application,
     Image::Empty,
     nullptr,
     nullptr,
     nullptr,
     {},
     {},
     -1,
     UPGRADE_ERR_EMPTY_IMAGE,
     "%PATH% is empty: nothing to upgrade"},
    {"HugeFileIsMeasuredNotRead",
     Mode::Bootloader,
     Image::Huge,
     nullptr,
     nullptr,
     nullptr,
     {{"doit", "App wont fit: Application: 3221225472 > Free Space 57344"}},
     {K::Mem},
     -1,
     UPGRADE_ERR_IMAGE_TOO_LARGE,
     "the image (3221225472 bytes) is larger than the application area (57344 bytes)"},
};

// The names of the rows serve as test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Rows, HostileDevice, ::testing::ValuesIn(HOSTILE),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
