// The device answers only the exact byte sequences it knows, so each request is checked byte
// for byte, and the builders must not touch the buffer past their request.
#include "device/hid_packet.h"
#include "device/requests.h"
#include "device_fixture.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Builder = std::function<uint32_t(uint8_t *, uint32_t)>;

struct RequestCase {
    const char *name;
    Builder build;
    std::vector<uint8_t> bytes;
};

std::vector<RequestCase> request_cases()
{
    return {
        {"version_query",
         build_version_query,
         {0xA2, 0x67, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E}},
        {"mem_query", build_mem_query, {0xA2, 0x63, 0x6D, 0x65, 0x6D}},
        {"reset_request",
         build_reset_request,
         {0xA1, 0x67, 0x75, 0x70, 0x67, 0x72, 0x61, 0x64, 0x65, 0xA1, 0x65, 0x72, 0x65, 0x73, 0x65,
          0x74, 0xF5}},
        {"verify_request",
         build_verify_request,
         {0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA1, 0x66, 0x76, 0x65, 0x72, 0x69, 0x66, 0x79,
          0xF5}},
        {"done_request",
         build_done_request,
         {0xA1, 0x67, 0x75, 0x70, 0x67, 0x72, 0x61, 0x64, 0x65, 0xA1, 0x64, 0x64, 0x6F, 0x6E, 0x65,
          0xF5}},
        // Page and length take the shortest unsigned head: inline, one and two argument bytes.
        {"flash_write_page0_len23",
         [](uint8_t *buf, uint32_t size) { return build_flash_write_request(buf, size, 0, 23); },
         {0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA2, 0x65, 0x77,
          0x72, 0x69, 0x74, 0x65, 0x00, 0x63, 0x6C, 0x65, 0x6E, 0x17}},
        {"flash_write_page3_len384",
         [](uint8_t *buf, uint32_t size) { return build_flash_write_request(buf, size, 3, 384); },
         {0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA2, 0x65, 0x77, 0x72,
          0x69, 0x74, 0x65, 0x03, 0x63, 0x6C, 0x65, 0x6E, 0x19, 0x01, 0x80}},
        {"flash_write_page300_len128",
         [](uint8_t *buf, uint32_t size) { return build_flash_write_request(buf, size, 300, 128); },
         {0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA2, 0x65, 0x77, 0x72, 0x69,
          0x74, 0x65, 0x19, 0x01, 0x2C, 0x63, 0x6C, 0x65, 0x6E, 0x18, 0x80}},
    };
}

class RequestBytes : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(RequestBytes, EncodesExactlyAndLeavesTheRestOfTheBufferAlone)
{
    const RequestCase &request = GetParam();
    std::vector<uint8_t> buf(CMD_BUF_SIZE, 0xFF);

    const uint32_t len = request.build(buf.data(), uint32_t(buf.size()));

    ASSERT_EQ(len, request.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), request.bytes);
    for (size_t i = len; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0xFF) << "byte " << i << " changed";
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestBytes, ::testing::ValuesIn(request_cases()),
                         [](const ::testing::TestParamInfo<RequestCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- reading the version of the application ----

// What the device does to the version query.
enum class Answer {
    Version,        // answers with the version it was given
    Refused,        // [-1]
    WithoutVersion, // [0, {}]: an answer, but no version in it
    Nothing,        // swallows the query: the read times out
    Gone,           // leaves the bus on receiving it
};

struct VersionCase {
    const char *name;
    std::string reported; // what the application answers under "version"
    Answer answer;
    dev_error_code error; // the exchange's error
    bool has_version;
    std::string read; // what the caller's 32-byte buffer holds afterwards
};

void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionRead : public SimDeviceTest, public ::testing::WithParamInterface<VersionCase>
{
  protected:
    void answer(Answer how)
    {
        if (how == Answer::Refused)
            pellsim::first_device().inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Version);
        if (how == Answer::WithoutVersion)
            pellsim::first_device().set_reply(pellsim::RequestKind::Version, {0x82, 0x00, 0xA0});
        if (how == Answer::Nothing)
            pellsim::first_device().inject(pellsim::Fault::NoReply, pellsim::RequestKind::Version);
        if (how == Answer::Gone)
            pellsim::first_device().inject(pellsim::Fault::Disconnect, pellsim::RequestKind::Version);
    }
};

// A caller must be able to tell "the device did not answer" (give up on it) from "it answered
// without a version" (it is there, its version is unknown).
TEST_P(VersionRead, TellsAFailedExchangeFromAReplyWithoutAVersion)
{
    const VersionCase &c = GetParam();
    pellsim::first_device().set_app_version(c.reported);
    ASSERT_NE(open(), nullptr);
    answer(c.answer);
    char text[32];
    std::memset(text, 'x', sizeof text);
    StderrCapture quiet;

    const dev_version_reply reply = device_version(handle_, text, sizeof text);

    EXPECT_STREQ(dev_error_name(reply.error.code), dev_error_name(c.error));
    EXPECT_EQ(reply.has_version, c.has_version);
    EXPECT_EQ(std::string(text), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionRead,
    ::testing::Values(
        VersionCase{"Plain", "2.0.0", Answer::Version, DEV_OK, true, "2.0.0"},
        VersionCase{"Empty", "", Answer::Version, DEV_OK, true, ""},
        VersionCase{"LongestThatFits", std::string(31, '7'), Answer::Version, DEV_OK, true,
                    std::string(31, '7')},
        // Answered, but the text would be cut: no version rather than a wrong one.
        VersionCase{"NoRoomForTheTerminator", std::string(32, '7'), Answer::Version, DEV_OK, false,
                    ""},
        VersionCase{"WithoutVersion", "2.0.0", Answer::WithoutVersion, DEV_OK, false, ""},
        VersionCase{"Refused", "2.0.0", Answer::Refused, DEV_ERR_REFUSED, false, ""},
        VersionCase{"NoReply", "2.0.0", Answer::Nothing, DEV_ERR_TIMEOUT, false, ""},
        VersionCase{"DeviceGone", "2.0.0", Answer::Gone, DEV_ERR_DISCONNECTED, false, ""}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

TEST(VersionReadWithoutDevice, IsNotFound)
{
    char text[8] = "x";
    const dev_version_reply reply = device_version(nullptr, text, sizeof text);
    EXPECT_EQ(reply.error.code, DEV_ERR_NOT_FOUND);
    EXPECT_FALSE(reply.has_version);
}

} // namespace
