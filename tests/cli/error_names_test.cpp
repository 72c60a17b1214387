// The stable names that the JSON documents give each failure, so that a script branches on a
// name rather than on the words: the device's own error when there is one, else the step's.
#include "cli_fixture.h"

#include <functional>

using namespace cli_test;

namespace
{

const SimDevice one{"1-1", "PX2-0001"};

struct NameCase {
    const char *name;
    // Image size in units of upgrade_test::PAGE.
    size_t image_pages;
    // Readies the fault on the device already placed on the bus; it does nothing where the image
    // itself is the cause.
    std::function<void(pellsim::Device &)> arm;
    const char *error;
    const char *stage;
};

// Building on CliTest gives each row a fresh bus and also checks that a failed upgrade leaves no
// device handle open.
class ErrorNameTest : public CliTest, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(ErrorNameTest, UpgradeDocumentNamesTheFailure)
{
    const NameCase &c = GetParam();
    std::vector<pellsim::Device *> bus = set_up_bus({one});
    // The fault goes on a device that set_up_bus has placed, so this has to come after it and
    // before the program runs.
    c.arm(*bus[0]);
    upgrade_test::TempFile file(
        upgrade_test::make_image(c.image_pages * upgrade_test::PAGE, "2.0.0"));
    // Without --no-history the run would add a row to an upgrade history outside the test.
    const ProgramRun run = run_cli({"upgrade", file.path(), "--json", "--no-history"});
    EXPECT_EQ(run.status, 1) << run.err;
    const QJsonObject entry = device_entry(json_document(run), "1-1");
    EXPECT_EQ(text_of(entry, "outcome"), "failed");
    EXPECT_EQ(text_of(entry, "error"), c.error) << text_of(entry, "reason");
    EXPECT_EQ(text_of(entry, "stage"), c.stage);
}

// The first three rows pass the size check with 96 pages and fail later, at the armed request; the
// stage tells which step that was. With 1024 pages the upgrade stops at "checking".
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorNameTest,
    ::testing::Values(
        NameCase{"VerifyRefused", 96,
                 [](pellsim::Device &d) {
                     d.inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Verify);
                 },
                 "refused", "verifying"},
        NameCase{"WriteUnanswered", 96,
                 [](pellsim::Device &d) {
                     d.inject(pellsim::Fault::NoReply, pellsim::RequestKind::FlashWrite, 3);
                 },
                 "timeout", "writing"},
        NameCase{"WriteCutOff", 96,
                 [](pellsim::Device &d) {
                     d.inject(pellsim::Fault::Disconnect, pellsim::RequestKind::FlashWrite);
                 },
                 "disconnected", "writing"},
        // No device error beneath it: the step's own name.
        NameCase{"ImageTooLarge", 1024, [](pellsim::Device &) {}, "image_too_large", "checking"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST_F(CliTest, ListDocumentNamesWhatKeptAVersionUnknown)
{
    SimDevice denied{"1-2", "PX2-0002"};
    denied.denied = true;
    std::vector<pellsim::Device *> bus = set_up_bus({one, denied, {"1-3", "PX2-0003"}});
    // A negative status gives "refused" here as it does for the verify request above: the name
    // follows the kind of fault, not the request.
    bus[2]->inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Version);
    const ProgramRun run = run_cli({"list", "--json"});
    const QJsonObject document = json_document(run);
    // One listing holds all three devices, so this also shows that the trouble of the other two
    // does not spill over to a healthy one.
    EXPECT_TRUE(device_entry(document, "1-1")["error"].isNull());
    EXPECT_EQ(text_of(device_entry(document, "1-2"), "error"), "no_permission");
    EXPECT_EQ(text_of(device_entry(document, "1-3"), "error"), "refused");
}

} // namespace
