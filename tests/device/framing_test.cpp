// Cutting messages into output reports and joining input reports back into a reply.
#include "device_fixture.h"

#include <string>
#include <vector>

namespace
{

// Message bytes that never equal the 0xFF fill, so misplaced fill or payload shows.
std::vector<uint8_t> message_of(size_t len)
{
    std::vector<uint8_t> message(len);
    for (size_t i = 0; i < len; ++i)
        message[i] = uint8_t(i % 251);
    return message;
}

// ---- sending ----

struct FramingCase {
    uint32_t len;
    std::vector<uint8_t> headers; // one per output report, in order
};

class Framing : public SimDeviceTest, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(Framing, CutsTheMessageIntoReportsWithFillAfterThePayload)
{
    const FramingCase &frame = GetParam();
    ASSERT_NE(open(), nullptr);
    pellsim::first_device().set_silent(true);
    const std::vector<uint8_t> message = message_of(frame.len);

    ASSERT_EQ(handle_->send_packet(handle_, message.data(), frame.len), 0);

    const auto &reports = pellsim::first_device().written_reports();
    ASSERT_EQ(reports.size(), frame.headers.size());
    size_t offset = 0;
    for (size_t r = 0; r < reports.size(); ++r) {
        const uint8_t header = frame.headers[r];
        const size_t payload = (header & 0x80) ? 63 : header;
        std::vector<uint8_t> expected(65, 0xFF);
        expected[0] = 0x02;
        expected[1] = header;
        std::copy(message.begin() + offset, message.begin() + offset + payload,
                  expected.begin() + 2);
        offset += payload;
        EXPECT_EQ(reports[r], expected) << "report " << r;
    }
    EXPECT_EQ(offset, frame.len);
}

INSTANTIATE_TEST_SUITE_P(
    MessageLengths, Framing,
    ::testing::Values(FramingCase{0, {}}, FramingCase{5, {0x05}}, FramingCase{63, {0x3F}},
                      FramingCase{64, {0x80, 0x01}}, FramingCase{126, {0x80, 0x3F}},
                      FramingCase{512, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x08}}),
    [](const ::testing::TestParamInfo<FramingCase> &info) {
        return "len" + std::to_string(info.param.len);
    });

// ---- receiving ----

struct JoinCase {
    const char *name;
    std::vector<uint8_t> headers; // one per input report, in order
    int last_delivered;           // read count of the last report; -1: all 65 bytes
    uint32_t capacity;
    int result;
    uint32_t joined;   // bytes that must reach the buffer (the result on success)
    const char *error; // the logged refusal of hid_recv_packet, or nullptr
};

class Joining : public SimDeviceTest, public ::testing::WithParamInterface<JoinCase>
{
  protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        ASSERT_NE(open(), nullptr);
        pellsim::first_device().set_silent(true);
    }
};

TEST_P(Joining, JoinsPayloadsOrRefusesWithoutCopyingTheBadReport)
{
    const JoinCase &join = GetParam();
    std::vector<uint8_t> expected; // the payload bytes in the order they were sent
    for (size_t r = 0; r < join.headers.size(); ++r) {
        const uint8_t header = join.headers[r];
        std::vector<uint8_t> report(65, 0xEE); // a claimed length above 63 reads into this
        report[0] = 0x01;
        report[1] = header;
        const size_t payload = (header & 0x80) ? 63 : std::min<size_t>(header, 63);
        for (size_t i = 0; i < payload; ++i) {
            report[2 + i] = uint8_t((expected.size() * 7 + 3) % 251);
            expected.push_back(report[2 + i]);
        }
        const bool last = r + 1 == join.headers.size();
        pellsim::first_device().queue_input_report(report, last ? join.last_delivered : -1);
    }
    std::vector<uint8_t> buf(CMD_BUF_SIZE, 0xFF);
    StderrCapture err;

    const int got = handle_->recv_packet(handle_, buf.data(), join.capacity);

    EXPECT_EQ(got, join.result);
    for (uint32_t i = 0; i < join.joined; ++i)
        ASSERT_EQ(buf[i], expected[i]) << "byte " << i;
    for (size_t i = join.joined; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0xFF) << "byte " << i << " written past the joined reply";
    if (join.error)
        EXPECT_TRUE(has_log_line(err.text(), "[E]", "hid_recv_packet", join.error)) << err.text();
    else
        EXPECT_EQ(err.text(), "");
}

const uint8_t M = 0x80; // a report with more to follow

INSTANTIATE_TEST_SUITE_P(
    Replies, Joining,
    ::testing::Values(
        JoinCase{"one_report", {0x05}, -1, 512, 5, 5, nullptr},
        JoinCase{"empty_last_report", {0x00}, -1, 512, 0, 0, nullptr},
        JoinCase{"longest_reply_256", {M, M, M, M, 0x04}, -1, 512, 256, 256, nullptr},
        // Incoming sequence numbers are not checked.
        JoinCase{"any_sequence_bits", {0x85, 0xFF, 0x3F}, -1, 512, 189, 189, nullptr},
        JoinCase{"reply_of_257",
                 {M, M, M, M, 0x05},
                 -1,
                 512,
                 -1,
                 252,
                 "current packet length 257 exceeds buf 256"},
        JoinCase{"fifth_full_report",
                 {M, M, M, M, M},
                 -1,
                 512,
                 -1,
                 252,
                 "current packet length 315 exceeds buf 256"},
        JoinCase{"capacity_fits", {M, 0x01}, -1, 64, 64, 64, nullptr},
        JoinCase{"capacity_exceeded",
                 {M, 0x02},
                 -1,
                 64,
                 -1,
                 63,
                 "current packet length 65 exceeds buf 256"},
        JoinCase{"last_length_64", {0x40}, -1, 512, -1, 0, "malformed report, length 64 above 63"},
        JoinCase{
            "last_length_127", {M, 0x7F}, -1, 512, -1, 63, "malformed report, length 127 above 63"},
        JoinCase{"read_count_exact", {0x05}, 7, 512, 5, 5, nullptr},
        JoinCase{"header_only_read", {0x00}, 2, 512, 0, 0, nullptr},
        JoinCase{"read_one_short",
                 {0x05},
                 6,
                 512,
                 -1,
                 0,
                 "malformed report, 6 bytes read for 5 payload bytes"},
        JoinCase{"short_after_a_full_report",
                 {M, 0x3F},
                 40,
                 512,
                 -1,
                 63,
                 "malformed report, 40 bytes read for 63 payload bytes"},
        JoinCase{"short_continuation",
                 {M},
                 64,
                 512,
                 -1,
                 0,
                 "malformed report, 64 bytes read for 63 payload bytes"},
        JoinCase{"no_header", {0x05}, 1, 512, -1, 0, "malformed report, 1 bytes read"}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

TEST_F(SimDeviceTest, ReceiveWithNothingPendingFailsWithATimeOutMessage)
{
    ASSERT_NE(open(), nullptr);
    pellsim::first_device().set_silent(true);
    uint8_t buf[CMD_BUF_SIZE];
    StderrCapture err;

    EXPECT_EQ(handle_->recv_packet(handle_, buf, sizeof buf), -1);
    EXPECT_TRUE(has_log_line(err.text(), "[E]", "hid_recv_packet", "no reply within 10000 ms"))
        << err.text();
}

TEST_F(SimDeviceTest, TraceLineDescribesEachReportAtVerboseLevel)
{
    ASSERT_NE(open(), nullptr);
    pellsim::first_device().set_silent(true);
    std::vector<uint8_t> full(65, 0x11), last(65, 0x22);
    full[1] = 0x80;
    last[1] = 0x03;
    pellsim::first_device().queue_input_report(full);
    pellsim::first_device().queue_input_report(last);
    uint8_t buf[CMD_BUF_SIZE];
    LogLevelScope verbose(5);
    StderrCapture err;

    ASSERT_EQ(handle_->recv_packet(handle_, buf, sizeof buf), 66);
    const std::string log = err.text();
    EXPECT_TRUE(has_log_line(log, "[V]", "hid_recv_packet", "flag: Yes : Packet: -1 : Size : 63"))
        << log;
    EXPECT_TRUE(has_log_line(log, "[V]", "hid_recv_packet", "flag: No  : Packet: 3 : Size : 3"))
        << log;
}

} // namespace
