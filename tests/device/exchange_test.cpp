// One request/reply exchange: the status check at the head of every reply, and every way the
// link can fail on the way.
#include "common/test_clock.h"
#include "device_fixture.h"

#include <chrono>
#include <string>
#include <vector>

namespace
{

// ---- a transport of our own in the handle's slots ----

// What the fake transport sees and answers; reset by the fixture.
struct FakeLink {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> reply;
    uint32_t capacity_seen = 0;
    int send_result = 0;
    bool recv_fails = false;
    int recv_calls = 0;
};
FakeLink fake;

int fake_send(dev_handle *, const uint8_t *data, uint32_t len)
{
    fake.sent.assign(data, data + len);
    return fake.send_result;
}

int fake_recv(dev_handle *, uint8_t *buf, uint32_t capacity)
{
    ++fake.recv_calls;
    fake.capacity_seen = capacity;
    if (fake.recv_fails)
        return -1;
    std::copy(fake.reply.begin(), fake.reply.end(), buf);
    return int(fake.reply.size());
}

class FakeTransport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake = FakeLink{};
        link_.send_packet = fake_send;
        link_.recv_packet = fake_recv;
        link_.send_cmd = hid_send_cmd;
    }
    int exchange(RequestBuffer &request)
    {
        return link_.send_cmd(&link_, &request.msg, CMD_BUF_SIZE);
    }

    dev_handle link_ = {}; // no hidapi device behind it
};

struct StatusCase {
    const char *name;
    std::vector<uint8_t> reply;
    int result;
    int type_after_status; // major type the cursor stands at on success; -3 at the end
    const char *error;     // the refusal logged by hid_send_cmd, or nullptr
};

class ReplyStatus : public FakeTransport, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(ReplyStatus, AcceptsOnlyAnArrayThatStartsWithANonNegativeStatus)
{
    const StatusCase &status = GetParam();
    fake.reply = status.reply;
    RequestBuffer request = RequestBuffer::mem_query();
    StderrCapture err;

    ASSERT_EQ(exchange(request), status.result);

    if (status.error) {
        EXPECT_TRUE(has_log_line(err.text(), "[E]", "hid_send_cmd", status.error)) << err.text();
        return;
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(request.msg.len, status.reply.size());
    EXPECT_EQ(cbor_get_type(&request.msg.dec), status.type_after_status);
}

const int AT_END = CBOR_ERR_END;

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyStatus,
    ::testing::Values(
        StatusCase{"zero_then_map", {0x82, 0x00, 0xA0}, 0, CBOR_TYPE_MAP, nullptr},
        StatusCase{"positive", {0x81, 0x18, 0x2A}, 0, AT_END, nullptr},
        StatusCase{"largest_int32", {0x81, 0x1A, 0x7F, 0xFF, 0xFF, 0xFF}, 0, AT_END, nullptr},
        StatusCase{"indefinite_array", {0x9F, 0x00, 0x61, 0x78, 0xFF}, 0, CBOR_TYPE_TSTR, nullptr},
        StatusCase{"minus_one", {0x81, 0x20}, -1, 0, "Command error"},
        StatusCase{"smallest_int32", {0x81, 0x3A, 0x7F, 0xFF, 0xFF, 0xFF}, -1, 0, "Command error"},
        StatusCase{"status_beyond_int32",
                   {0x81, 0x1A, 0x80, 0x00, 0x00, 0x00},
                   -1,
                   0,
                   "can't get return value"},
        StatusCase{"text_first", {0x82, 0x61, 0x61, 0x00}, -1, 0, "can't get return value"},
        StatusCase{"empty_array", {0x80}, -1, 0, "can't get return value"},
        StatusCase{"map", {0xA1, 0x61, 0x61, 0x00}, -1, 0, "array content not found at key"},
        StatusCase{"bare_integer", {0x00}, -1, 0, "array content not found at key"},
        StatusCase{"empty_reply", {}, -1, 0, "array content not found at key"}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST_F(FakeTransport, SendsTheRequestAndReceivesIntoTheSameBufferThroughTheSlots)
{
    fake.reply = {0x82, 0x00, 0xA0};
    RequestBuffer request = RequestBuffer::mem_query();

    ASSERT_EQ(link_.send_cmd(&link_, &request.msg, 300), 0);

    EXPECT_EQ(fake.sent, (std::vector<uint8_t>{0xA2, 0x63, 0x6D, 0x65, 0x6D}));
    EXPECT_EQ(fake.capacity_seen, 300u);
    // The reply overwrites the request from the first byte; the rest keeps its fill.
    EXPECT_EQ(request.bytes[0], 0x82);
    EXPECT_EQ(request.bytes[2], 0xA0);
    EXPECT_EQ(request.bytes[3], 0x65);
    EXPECT_EQ(request.bytes[5], 0xFF);
    EXPECT_EQ(request.msg.len, 3u);
}

TEST_F(FakeTransport, FailedSendOrReceiveLeavesLengthAndCursorUntouched)
{
    struct Case {
        const char *name;
        int send_result;
        bool recv_fails;
        int recv_calls;
        bool write_failed_logged;
    };
    const Case cases[] = {
        {"send fails", -1, false, 0, true},
        {"receive fails", 0, true, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeLink{};
        fake.send_result = c.send_result;
        fake.recv_fails = c.recv_fails;
        fake.reply = {0x81, 0x00};
        RequestBuffer request = RequestBuffer::mem_query();
        StderrCapture err;

        EXPECT_EQ(exchange(request), -1);

        EXPECT_EQ(fake.recv_calls, c.recv_calls);
        EXPECT_EQ(request.msg.len, 5u);
        EXPECT_EQ(request.msg.dec.cur, nullptr);
        EXPECT_EQ(request.msg.dec.end, nullptr);
        EXPECT_EQ(has_log_line(err.text(), "[E]", "hid_send_cmd", "HID write failed"),
                  c.write_failed_logged)
            << err.text();
    }
}

// ---- the simulated device ----

TEST_F(SimDeviceTest, ExchangeWithTheDeviceSucceedsInBothModes)
{
    for (pellsim::Mode mode : {pellsim::Mode::Application, pellsim::Mode::Bootloader}) {
        pellsim::first_device().plug(mode);
        ASSERT_NE(open(mode == pellsim::Mode::Application ? PELL_APP_ID : PELL_BOOT_ID), nullptr);
        RequestBuffer request = RequestBuffer::mem_query();

        EXPECT_EQ(handle_->send_cmd(handle_, &request.msg, CMD_BUF_SIZE), 0);

        ASSERT_FALSE(pellsim::first_device().requests().empty());
        EXPECT_EQ(pellsim::first_device().requests().back().kind, pellsim::RequestKind::Mem);
        EXPECT_EQ(close(), 0);
    }
}

TEST_F(SimDeviceTest, StaleReportsWaitingAtOpenAreDrained)
{
    pellsim::first_device().set_flood_on_open(40);
    ASSERT_NE(open(), nullptr);
    RequestBuffer request = RequestBuffer::mem_query();
    StderrCapture err;

    EXPECT_EQ(handle_->send_cmd(handle_, &request.msg, CMD_BUF_SIZE), 0) << err.text();
}

struct FaultCase {
    const char *name;
    pellsim::Fault fault;
    dev_error_code code;  // the exchange's error, also kept on the handle
    const char *words;    // what dev_error_describe makes of it
    const char *function; // a level-1 line of fixed words that must appear, or null
    const char *text;
    bool whole_text;
};

class LinkFault : public SimDeviceTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(LinkFault, ExchangeFailsWithItsErrorAndTheHandleStillCloses)
{
    const FaultCase &fault = GetParam();
    ASSERT_NE(open(), nullptr);
    pellsim::first_device().inject(fault.fault, pellsim::RequestKind::Mem);
    RequestBuffer request = RequestBuffer::mem_query();
    StderrCapture err;

    const dev_error error = dev_exchange(handle_, &request.msg, CMD_BUF_SIZE);

    EXPECT_EQ(error.code, fault.code);
    EXPECT_EQ(handle_->last_error.code, fault.code) << "not kept on the handle";
    EXPECT_STREQ(dev_error_describe(error).text, fault.words);
    if (fault.function) {
        EXPECT_TRUE(has_log_line(err.text(), "[E]", fault.function, fault.text, fault.whole_text))
            << err.text();
    }
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(pellsim::open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFault,
    ::testing::Values(FaultCase{"NoReply", pellsim::Fault::NoReply, DEV_ERR_TIMEOUT,
                                "no reply within 10 s", nullptr, nullptr, false},
                      FaultCase{"ReadError", pellsim::Fault::ReadError, DEV_ERR_DISCONNECTED,
                                "disconnected", "hid_recv_packet", "HID Error: ", false},
                      FaultCase{"WriteError", pellsim::Fault::WriteError, DEV_ERR_DISCONNECTED,
                                "disconnected", "hid_send_packet", "HID Error: ", false},
                      FaultCase{"WriteErrorReported", pellsim::Fault::WriteError,
                                DEV_ERR_DISCONNECTED, "disconnected", "hid_send_cmd",
                                "HID write failed", true},
                      FaultCase{"Disconnect", pellsim::Fault::Disconnect, DEV_ERR_DISCONNECTED,
                                "disconnected", "hid_recv_packet", "HID Error: ", false},
                      FaultCase{"NegativeStatus", pellsim::Fault::NegativeStatus, DEV_ERR_REFUSED,
                                "refused with status -1", "hid_send_cmd", "Command error", true},
                      FaultCase{"NotArray", pellsim::Fault::NotArray, DEV_ERR_MALFORMED,
                                "malformed report", "hid_send_cmd",
                                "array content not found at key", true},
                      FaultCase{"OverLongReply", pellsim::Fault::OverLongReply, DEV_ERR_MALFORMED,
                                "malformed report", "hid_recv_packet",
                                "current packet length 300 exceeds buf 256", true},
                      FaultCase{"BadLastLength", pellsim::Fault::BadLastLength, DEV_ERR_MALFORMED,
                                "malformed report", nullptr, nullptr, false},
                      FaultCase{"ShortRead", pellsim::Fault::ShortRead, DEV_ERR_MALFORMED,
                                "malformed report", nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// The receive gives up only after its full time-out (on the test clock).
TEST_F(SimDeviceTest, SilentDeviceIsGivenUpAfterTenSeconds)
{
    ASSERT_NE(open(), nullptr);
    pellsim::set_fast_reads(false);
    pellsim::first_device().inject(pellsim::Fault::NoReply, pellsim::RequestKind::Mem);
    RequestBuffer request = RequestBuffer::mem_query();
    StderrCapture err;

    const auto start = test_now();
    EXPECT_EQ(handle_->send_cmd(handle_, &request.msg, CMD_BUF_SIZE), -1);
    const auto waited = test_now() - start;

    EXPECT_GE(waited, std::chrono::milliseconds(9900));
}

} // namespace
