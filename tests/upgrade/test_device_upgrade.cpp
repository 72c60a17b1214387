// The one upgrade of a listed device that the window, the command line and the station run: what
// it does before the procedure (lock, open, version, the front end's go-ahead) and after it.
#include "upgrade_fixture.h"

#include "device/device_lock.h"
#include "upgrade/device_upgrade.h"

#include <functional>
#include <unistd.h>

using namespace upgrade_test;
using pellsim::Mode;
using pellsim::RequestKind;
using K = RequestKind;

namespace
{

// Counts what the upgrade told, and answers its question before the first reset.
struct Watcher final : device_upgrade_observer {
    // The answer may_start() gives. Set to false it ends the upgrade after the version query and
    // before the first reset, so the device stays in its application.
    bool go_ahead = true;
    int asked = 0;
    std::vector<upgrade_stage> stages;
    uint64_t last_total = 0;
    int last_percent = -1;
    void on_stage(upgrade_stage stage) override { stages.push_back(stage); }
    void on_progress(int percent, uint64_t, uint64_t total) override
    {
        // Only the latest report is kept, because the test checks the end of the progress and not
        // the steps on the way.
        last_percent = percent;
        last_total = total;
    }
    bool may_start() override
    {
        ++asked;
        return go_ahead;
    }
};

// What a row changes before the upgrade: the order, the watcher, the device. It may keep a
// resource (a lock) alive in `keep` for the upgrade's span.
using Arrange = std::function<void(device_upgrade_order &, Watcher &, std::shared_ptr<void> &keep)>;

// One scenario: the mode the device starts in, a change made before the run, and the result
// expected. `requests` is compared whole and in order, so an extra request fails the row just as a
// lacking one does.
struct Row {
    const char *name;
    Mode start;
    Arrange arrange;
    device_outcome outcome;
    upgrade_error error;
    dev_error_code cause;
    std::vector<K> requests;
    upgrade_left_in left_in;
    bool opened;
    std::string reason;          // a part of it; empty: not checked
    std::string version_after;   // empty: none told
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// a dump of its bytes.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class DeviceUpgrade : public ::testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        // The simulated device is global, so requests, faults and versions of an earlier test
        // would otherwise leak into this one.
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
};

// What a device that starts in its bootloader receives for the four-page image. Two writes are
// enough because the first carries three pages and the second the last one.
const std::vector<K> WHOLE = {K::Mem, K::FlashWrite, K::FlashWrite, K::Verify, K::Reset, K::Done};

// Puts the requests sent to the application in front of those of the bootloader. With {Version,
// Reset} and then_version(WHOLE) the result is Version, Reset, Mem, two FlashWrites, Verify,
// Reset, Done, Version.
std::vector<K> before(std::initializer_list<K> first, const std::vector<K> &rest)
{
    std::vector<K> kinds(first);
    kinds.insert(kinds.end(), rest.begin(), rest.end());
    return kinds;
}

// The requests of a whole upgrade, then the version asked of the new application.
std::vector<K> then_version(std::vector<K> kinds)
{
    // `kinds` is a copy, so WHOLE stays unchanged for the other rows.
    kinds.push_back(K::Version);
    return kinds;
}

// Lists the plugged device, lets the row alter the order or the device, runs device_upgrade() once
// and compares the result, the requests and the open handles.
TEST_P(DeviceUpgrade, DoesWhatItsOrderAndTheDeviceAllow)
{
    const Row &row = GetParam();
    const std::vector<uint8_t> image = make_image(4 * PAGE, "2.0.0");
    pellsim::first_device().plug(row.start);
    dev_listing listing{};
    // The listing is taken before the row's arrangement, so a row can unplug the device afterwards
    // and leave the order with an outdated listing.
    ASSERT_EQ(dev_list(&listing, 1), 1);
    Watcher watcher;
    device_upgrade_order order;
    order.listing = listing;
    // The order holds plain pointers to the image and the watcher, so both are locals that outlive
    // the call.
    order.image = image.data();
    order.image_size = image.size();
    order.observer = &watcher;
    std::shared_ptr<void> keep;
    // Rows without an arrangement hold an empty function, and calling that would throw.
    if (row.arrange)
        row.arrange(order, watcher, keep);

    StdoutCapture out;
    StderrCapture err;
    // The order is moved in because it may own an open handle; it must not be read after this
    // line.
    const device_result result = device_upgrade(std::move(order));
    // Both streams are given back before the first expectation, so that failure messages reach the
    // real output.
    out.restore();
    err.restore();
    keep.reset();

    EXPECT_EQ(result.outcome, row.outcome) << outcome_name(result.outcome) << ": " << result.reason;
    EXPECT_EQ(result.error, row.error) << upgrade_error_name(result.error);
    EXPECT_EQ(result.cause.code, row.cause) << dev_error_name(result.cause.code);
    EXPECT_EQ(request_kinds(), row.requests);
    EXPECT_EQ(result.left_in, row.left_in) << upgrade_left_in_name(result.left_in);
    EXPECT_EQ(result.opened, row.opened);
    EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    EXPECT_EQ(result.version_after, row.version_after);
    EXPECT_EQ(pellsim::open_handles(), 0) << "a handle was left open";
    // Checked for an upgraded device only: a row that ends early may have no stage at all, and
    // back() on an empty vector is undefined.
    if (row.outcome == OUTCOME_UPGRADED) {
        EXPECT_EQ(watcher.stages.back(), UPGRADE_STAGE_DONE);
        EXPECT_EQ(watcher.last_percent, 100);
        EXPECT_EQ(watcher.last_total, image.size());
    }
}

const Row ROWS[] = {
    {"FromTheApplication", Mode::Application, nullptr, OUTCOME_UPGRADED, UPGRADE_OK, DEV_OK,
     before({K::Version, K::Reset}, then_version(WHOLE)), UPGRADE_LEFT_APPLICATION, true, "",
     "2.0.0"},
    {"FromTheBootloader", Mode::Bootloader, nullptr, OUTCOME_UPGRADED, UPGRADE_OK, DEV_OK,
     then_version(WHOLE), UPGRADE_LEFT_APPLICATION, true, "", "2.0.0"},
    {"HeldByAnotherProgram", Mode::Application,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &keep) {
         // The lock is taken by the test process itself, which is why the expected reason names
         // getpid(). It must live in `keep`, or it would be released when this lambda returns.
         keep = std::make_shared<dev_lock_owner>(order.listing.who.location);
     },
     OUTCOME_FAILED, UPGRADE_ERR_NO_DEVICE, DEV_ERR_IN_USE, {}, UPGRADE_LEFT_APPLICATION, false,
     "in use by process " + std::to_string(getpid()), ""},
    {"NotAllowedToOpen", Mode::Application,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &) {
         order.listing.access_denied = 1;
     },
     OUTCOME_DENIED, UPGRADE_ERR_NO_DEVICE, DEV_ERR_NO_PERMISSION, {}, UPGRADE_LEFT_APPLICATION,
     false, "permission denied", ""},
    {"GoneBeforeItsOpen", Mode::Application,
     [](device_upgrade_order &, Watcher &, std::shared_ptr<void> &) {
         pellsim::first_device().unplug();
     },
     OUTCOME_FAILED, UPGRADE_ERR_NO_DEVICE, DEV_ERR_NOT_FOUND, {}, UPGRADE_LEFT_APPLICATION, false,
     "could not be opened", ""},
    {"RunsTheExpectedVersionAlready", Mode::Application,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &) {
         // Equals the version the device already runs, so one Version request settles it and no
         // reset follows.
         order.expect_version = "1.0.0";
     },
     OUTCOME_CURRENT, UPGRADE_OK, DEV_OK, {K::Version}, UPGRADE_LEFT_APPLICATION, true,
     "already 1.0.0", "1.0.0"},
    {"LeavesAnotherVersionThanExpected", Mode::Application,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &) {
         // The image brings 2.0.0, so all requests of a good upgrade are sent and only the final
         // version check fails.
         order.expect_version = "9.9.9";
     },
     OUTCOME_FAILED, UPGRADE_ERR_WRONG_VERSION, DEV_OK,
     before({K::Version, K::Reset}, then_version(WHOLE)), UPGRADE_LEFT_APPLICATION, true,
     "runs 2.0.0, expected 9.9.9", "2.0.0"},
    {"StoppedByItsFrontEndBeforeTheFirstReset", Mode::Application,
     [](device_upgrade_order &, Watcher &watcher, std::shared_ptr<void> &) {
         watcher.go_ahead = false;
     },
     OUTCOME_INTERRUPTED, UPGRADE_ERR_ABORTED, DEV_OK, {K::Version}, UPGRADE_LEFT_APPLICATION,
     true, "left as it was", ""},
    {"AbortedBeforeItsFirstWrite", Mode::Bootloader,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &keep) {
         // The flag is raised before the start, yet Mem is still sent: the abort takes effect
         // before the first write. The order has only a pointer, so `keep` owns the flag.
         auto raised = std::make_shared<std::atomic<bool>>(true);
         order.abort = raised.get();
         keep = raised;
     },
     OUTCOME_INTERRUPTED, UPGRADE_ERR_ABORTED, DEV_OK, {K::Mem}, UPGRADE_LEFT_BOOTLOADER, true,
     "bootloader", ""},
    {"TakesOverAnOpenHandleAndAKnownVersion", Mode::Application,
     [](device_upgrade_order &order, Watcher &, std::shared_ptr<void> &) {
         // The order takes ownership of this handle. With the old version given and the later
         // reading switched off, neither Version request is sent.
         order.opened.reset(usb_init());
         order.version_before_known = true;
         order.version_before = "1.0.0";
         order.read_version_after = false;
     },
     OUTCOME_UPGRADED, UPGRADE_OK, DEV_OK, before({K::Reset}, WHOLE), UPGRADE_LEFT_APPLICATION,
     true, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, DeviceUpgrade, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
