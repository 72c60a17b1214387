// Shared helpers for the device-link tests: a fixture over the simulated Pell x2, a log-level
// guard and a matcher for logged lines.
#pragma once

#include "common/capture.h"
#include "device/device.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "sim/pellsim.h"
#include "support/log.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

// Raises (or lowers) the log threshold for one scope.
class LogLevelScope
{
  public:
    explicit LogLevelScope(int level) : saved_(log_level) { set_loglevel(level); }
    ~LogLevelScope() { log_level = saved_; }
    LogLevelScope(const LogLevelScope &) = delete;
    LogLevelScope &operator=(const LogLevelScope &) = delete;

  private:
    int32_t saved_;
};

// True when `log` holds a line "<tag> <function>(<digits>): <text>"; with `whole_text` false the
// line need only begin with that.
inline bool has_log_line(const std::string &log, const std::string &tag,
                         const std::string &function, const std::string &text,
                         bool whole_text = true)
{
    std::istringstream lines(log);
    std::string line;
    const std::string head = tag + " " + function + "(";
    while (std::getline(lines, line)) {
        if (line.compare(0, head.size(), head) != 0)
            continue;
        size_t pos = head.size();
        const size_t digits_start = pos;
        while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])))
            ++pos;
        if (pos == digits_start)
            continue;
        const std::string rest = line.substr(pos);
        const std::string wanted = "): " + text;
        if (whole_text ? rest == wanted : rest.compare(0, wanted.size(), wanted) == 0)
            return true;
    }
    return false;
}

inline bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// One request buffer as every caller prepares it: 512 bytes of 0xFF with the request at the start.
struct RequestBuffer {
    uint8_t bytes[CMD_BUF_SIZE];
    cmd_msg msg;

    RequestBuffer()
    {
        std::memset(bytes, 0xFF, sizeof bytes);
        std::memset(&msg, 0, sizeof msg);
        msg.buf = bytes;
    }
    static RequestBuffer mem_query()
    {
        RequestBuffer request;
        request.msg.len = build_mem_query(request.bytes, sizeof request.bytes);
        return request;
    }
    // A copy must point at its own bytes.
    RequestBuffer(const RequestBuffer &other) : msg(other.msg)
    {
        std::memcpy(bytes, other.bytes, sizeof bytes);
        msg.buf = bytes;
    }
    RequestBuffer &operator=(const RequestBuffer &) = delete;
};

// A fresh simulated device with reads that do not wait out their time-outs. Every handle the
// test opens through open() is closed afterwards, and nothing may stay open.
class SimDeviceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
    void TearDown() override
    {
        if (handle_)
            close();
        EXPECT_EQ(pellsim::open_handles(), 0);
        EXPECT_EQ(pellsim::enumerations_outstanding(), 0);
    }

    // Opens `id` with the device report kept off the test's output.
    dev_handle *open(const dev_id &id = PELL_APP_ID)
    {
        StdoutCapture quiet;
        handle_ = dev_open(&id);
        return handle_;
    }
    int close()
    {
        dev_handle *handle = handle_;
        handle_ = nullptr;
        return handle->close(handle);
    }
    // Hands the handle over to a test that closes it itself.
    dev_handle *release()
    {
        dev_handle *handle = handle_;
        handle_ = nullptr;
        return handle;
    }

    dev_handle *handle_ = nullptr;
};
