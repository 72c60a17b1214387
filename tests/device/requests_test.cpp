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

struct VersionCase {
    const char *name;
    std::string reported; // what the application answers under "version"
    bool refused;         // the device answers the query with a negative status
    int32_t length;       // device_version's result
    std::string read;     // what the caller's 32-byte buffer holds afterwards
};

class VersionRead : public SimDeviceTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(VersionRead, FitsTheBufferWithItsTerminatorOrIsRefused)
{
    const VersionCase &c = GetParam();
    pellsim::set_app_version(c.reported);
    ASSERT_NE(open(), nullptr);
    if (c.refused)
        pellsim::inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Version);
    char text[32];
    std::memset(text, 'x', sizeof text);
    StderrCapture quiet;

    EXPECT_EQ(device_version(handle_, text, sizeof text), c.length);

    EXPECT_EQ(std::string(text), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionRead,
    ::testing::Values(VersionCase{"Plain", "2.0.0", false, 5, "2.0.0"},
                      VersionCase{"LongestThatFits", std::string(31, '7'), false, 31,
                                  std::string(31, '7')},
                      VersionCase{"NoRoomForTheTerminator", std::string(32, '7'), false, -1, ""},
                      VersionCase{"Refused", "2.0.0", true, -1, ""}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

} // namespace
