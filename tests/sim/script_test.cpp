// A scripted device: each read of its host plays one step of the script, while its firmware
// goes on answering every request into its queue.
#include "sim_client.h"

#include <chrono>

using namespace simtest;
using pellsim::Mode;
using pellsim::ScriptStep;
using Kind = ScriptStep::Kind;

namespace
{

// The mode matters to a Reenumerate step, which brings the device back in it. The other fields
// keep their defaults.
ScriptStep step(Kind kind, Mode mode = Mode::Application)
{
    ScriptStep s;
    s.kind = kind;
    s.mode = mode;
    return s;
}

// With the default of -1 a read returns the full 65 bytes however short the given report is. A
// value of 0 or more is meant for a short read: 3 makes the read return 3.
ScriptStep raw(const Bytes &report, int delivered = -1)
{
    ScriptStep s = step(Kind::Raw);
    s.report = report;
    s.delivered = delivered;
    return s;
}

// These are whole reports as a host reads them: the report id 0x02, the length of the payload,
// then the payload itself.
const Bytes REFUSED_REPORT = {0x02, 0x02, 0x81, 0x20};
const Bytes OK_REPORT = {0x02, 0x02, 0x81, 0x00};
const Bytes VERSION_REPORT_START = {0x02, 0x11, 0x82, 0x00}; // [0, {"version": "1.0.0"}]

// What one read returns, and the bytes its report starts with.
struct Read {
    int result;
    // Left empty, it makes the comparison cover zero bytes, which suits reads that time out or
    // fail.
    Bytes starts = {};
};

struct ScriptCase {
    const char *name;
    Bytes request; // sent before the first read; empty: none
    std::vector<ScriptStep> script;
    std::vector<Read> reads;  // one handle's reads, in order
    // This lists outcomes, not the script as written. A Reply or Repeat step appears as Raw if it
    // delivered something and as Timeout if it had nothing. A read after the end of the script is
    // logged as Timeout too, but a read on a dead handle is not logged.
    std::vector<Kind> played; // what the reads that played a step got
    bool attached;            // the device afterwards
    Mode mode;
};

class ScriptedDevice : public SimTest, public ::testing::WithParamInterface<ScriptCase>
{
  protected:
    void SetUp() override
    {
        // The base class resets the simulator, so the delay has to be set after it. With a delay
        // of 0 a rebooting device is attached again by the time the row checks it.
        SimTest::SetUp();
        pellsim::first_device().set_reboot_delay_ms(0);
    }
};

TEST_P(ScriptedDevice, EachReadPlaysOneStep)
{
    const ScriptCase &row = GetParam();
    pellsim::first_device().set_script(row.script);
    hid_device *dev = open();
    ASSERT_NE(dev, nullptr);
    if (!row.request.empty()) {
        ASSERT_EQ(send(dev, row.request), 0);
    }

    for (size_t i = 0; i < row.reads.size(); ++i) {
        // The buffer is cleared for each read, so bytes from an earlier report cannot satisfy the
        // comparison below.
        uint8_t report[65] = {};
        EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), row.reads[i].result)
            << "read " << i;
        const Bytes &starts = row.reads[i].starts;
        EXPECT_EQ(Bytes(report, report + starts.size()), starts) << "read " << i;
    }

    std::vector<Kind> played;
    for (const pellsim::PlayedStep &read : pellsim::first_device().played())
        played.push_back(read.step.kind);
    EXPECT_EQ(played, row.played);
    EXPECT_EQ(pellsim::first_device().attached(), row.attached);
    EXPECT_EQ(pellsim::first_device().mode(), row.mode);
}

// Take the row where the answer waits: the firmware queues its version reply as soon as the query
// is sent, yet the first read plays a timeout and the second a scripted refusal. Only the third, a
// Reply step, takes the queued answer. In the rows that disconnect or reenumerate, the second read
// fails because the handle is dead, even if the device is back, so the remaining step is never
// played.
const ScriptCase SCRIPTS[] = {
    {"ReplyDeliversTheFirmwaresAnswer",
     version_query(),
     {step(Kind::Reply)},
     {{65, VERSION_REPORT_START}, {0}},
     {Kind::Raw, Kind::Timeout},
     true,
     Mode::Application},
    {"ReplyWithNothingWaitingTimesOut",
     {},
     {step(Kind::Reply)},
     {{0}},
     {Kind::Timeout},
     true,
     Mode::Application},
    {"AnswerWaitsForAReplyStep",
     version_query(),
     {step(Kind::Timeout), raw(REFUSED_REPORT), step(Kind::Reply)},
     {{0}, {65, REFUSED_REPORT}, {65, VERSION_REPORT_START}},
     {Kind::Timeout, Kind::Raw, Kind::Raw},
     true,
     Mode::Application},
    {"ShortRawReport",
     {},
     {raw(OK_REPORT, 3)},
     {{3, {0x02, 0x02, 0x81}}},
     {Kind::Raw},
     true,
     Mode::Application},
    {"ReadErrorLeavesTheHandleLive",
     {},
     {step(Kind::ReadError)},
     {{-1}, {0}},
     {Kind::ReadError, Kind::Timeout},
     true,
     Mode::Application},
    {"DisconnectIsForGood",
     version_query(),
     {step(Kind::Disconnect), step(Kind::Reply)},
     {{-1}, {-1}},
     {Kind::Disconnect},
     false,
     Mode::Application},
    {"ReenumerateComesBackAtOnceInItsMode",
     {},
     {step(Kind::Reenumerate, Mode::Bootloader), step(Kind::Reply)},
     {{-1}, {-1}},
     {Kind::Reenumerate},
     true,
     Mode::Bootloader},
    {"RepeatDeliversTheLastReportAgain",
     {},
     {step(Kind::Repeat), raw(REFUSED_REPORT), step(Kind::Repeat)},
     {{0}, {65, REFUSED_REPORT}, {65, REFUSED_REPORT}},
     {Kind::Timeout, Kind::Raw, Kind::Raw},
     true,
     Mode::Application},
    {"ResetReplyRebootsAsWithoutAScript",
     reset_request(),
     {step(Kind::Reply)},
     {{65, OK_REPORT}, {-1}},
     {Kind::Raw},
     true,
     Mode::Bootloader},
};

INSTANTIATE_TEST_SUITE_P(Steps, ScriptedDevice, ::testing::ValuesIn(SCRIPTS),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique within the table and made of letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

using ScriptedDeviceTest = SimTest;

// The oracle of the device fuzz target pairs every reply it checks with its request this way.
TEST_F(ScriptedDeviceTest, PlayedStepsTellWhichRequestTheyFollowed)
{
    pellsim::first_device().set_script({step(Kind::Reply), step(Kind::Reply), step(Kind::Reply)});
    hid_device *dev = open();
    ASSERT_NE(dev, nullptr);
    uint8_t report[65];
    // Nothing has been sent yet, so this Reply step finds an empty queue. It is used up all the
    // same, which leaves two steps for the reads after the query.
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 0), 0);
    ASSERT_EQ(send(dev, version_query()), 0);
    uint8_t answer[65];
    EXPECT_EQ(hid_read_timeout(dev, answer, sizeof answer, 0), 65);
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 0), 0);

    const std::vector<pellsim::PlayedStep> played = pellsim::first_device().played();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0].requests_before, 0u);
    EXPECT_EQ(played[1].requests_before, 1u);
    EXPECT_EQ(played[1].step.kind, Kind::Raw);
    // A played Reply step is stored in its resolved form, with the full 65 bytes that the host
    // received.
    EXPECT_EQ(played[1].step.report, Bytes(answer, answer + sizeof answer));
    // The count covers requests up to that read, not unanswered ones, so it stays at 1 although
    // the reply has already been taken.
    EXPECT_EQ(played[2].requests_before, 1u);
    EXPECT_EQ(played[2].step.kind, Kind::Timeout);
}

// If either read waited out its 2000 ms, the limit of one second would be broken. The second read
// runs past the end of the script and must not fall back to the normal idle wait.
TEST_F(ScriptedDeviceTest, ReadsNeverWaitEvenWithoutFastReads)
{
    pellsim::set_fast_reads(false);
    pellsim::first_device().set_script({step(Kind::Timeout)});
    hid_device *dev = open();
    ASSERT_NE(dev, nullptr);
    uint8_t report[65];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 2000), 0); // the step
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 2000), 0); // after the script
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

} // namespace
