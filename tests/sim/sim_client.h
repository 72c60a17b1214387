// A minimal host for the simulated device, written against the raw hidapi calls only, so that
// the device model is tested without the tool's own link code.
#pragma once

#include "sim/pellsim.h"

#include <hidapi/hidapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest
{

using Clock = std::chrono::steady_clock;

// Milliseconds since `since`, for the tests of the device's own timing.
inline long elapsed_ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

using Bytes = std::vector<uint8_t>;

inline Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The first argument is taken by value and extended, so calls can be nested and can start from a
// braced list.
inline Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The six requests as the tool sends them.
inline Bytes version_query()
{
    // 0x67 is the CBOR header of a text of seven bytes. When a key changes, the low bits of its
    // header must change with it.
    return cat({0xA2, 0x67}, text_bytes("version"));
}
inline Bytes mem_query()
{
    return cat({0xA2, 0x63}, text_bytes("mem"));
}
inline Bytes reset_request()
{
    // This encodes {"upgrade": {"reset": true}}: 0xA1 opens a map with one pair, and 0xF5 is true.
    return cat(
        cat(cat({0xA1, 0x67}, text_bytes("upgrade")), cat({0xA1, 0x65}, text_bytes("reset"))),
        {0xF5});
}
inline Bytes done_request()
{
    return cat(cat(cat({0xA1, 0x67}, text_bytes("upgrade")), cat({0xA1, 0x64}, text_bytes("done"))),
               {0xF5});
}
inline Bytes verify_request()
{
    return cat(cat(cat({0xA1, 0x65}, text_bytes("flash")), cat({0xA1, 0x66}, text_bytes("verify"))),
               {0xF5});
}

// CBOR's shortest form is chosen by range: 23 is the single byte 0x17, 24 becomes 0x18 0x18, 384
// becomes 0x19 0x01 0x80, and 65536 takes 0x1A and four bytes. Longer values are big-endian.
inline Bytes cbor_uint(uint32_t v)
{
    if (v < 24)
        return {static_cast<uint8_t>(v)};
    if (v <= 0xFF)
        return {0x18, static_cast<uint8_t>(v)};
    if (v <= 0xFFFF)
        return {0x19, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return {0x1A, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// {"flash":{"write":page,"len":n}}, a separator byte, then the data.
inline Bytes flash_write_request(uint32_t page, const Bytes &data, uint8_t separator = 0xFF,
                                 int len_adjust = 0)
{
    Bytes m = cat({0xA1, 0x65}, text_bytes("flash"));
    m = cat(m, cat({0xA2, 0x65}, text_bytes("write")));
    m = cat(m, cbor_uint(page));
    m = cat(m, cat({0x63}, text_bytes("len")));
    // The adjustment changes only the announced length, not the data, so a test can make the two
    // disagree.
    m = cat(m, cbor_uint(static_cast<uint32_t>(static_cast<int>(data.size()) + len_adjust)));
    m.push_back(separator);
    return cat(m, data);
}

const Bytes kOk = {0x81, 0x00};
// In CBOR 0x20 is the integer -1, so this is an array holding just that status.
const Bytes kRefused = {0x81, 0x20};

// The entry of the real device (vendor 0x20A0, product 7 or 8) on the bus, or "".
inline std::string find_device(uint16_t pid)
{
    std::string path;
    hid_device_info *list = hid_enumerate(0, 0);
    for (hid_device_info *e = list; e; e = e->next)
        if (e->vendor_id == 0x20A0 && e->product_id == pid && path.empty() &&
            e->path == pellsim::first_device().path())
            path = e->path;
    hid_free_enumeration(list);
    return path;
}

inline hid_device *open_device()
{
    hid_device *dev = hid_open_path(pellsim::first_device().path().c_str());
    EXPECT_NE(dev, nullptr);
    return dev;
}

// Cuts a message into 65-byte reports, each with the id 0x02, a header and up to 63 bytes of
// payload. Exactly 63 bytes stay in one report, and an empty message gives no report.
inline std::vector<Bytes> frame(const Bytes &message)
{
    std::vector<Bytes> reports;
    size_t offset = 0;
    uint8_t seq = 0;
    while (offset < message.size()) {
        Bytes r(65, 0xFF);
        r[0] = 0x02;
        const size_t left = message.size() - offset;
        const size_t n = left > 63 ? 63 : left;
        // The sequence number has seven bits below the 0x80 flag, so it starts again at 0 after
        // 128 continued reports.
        r[1] = left > 63 ? static_cast<uint8_t>(0x80 | seq++) : static_cast<uint8_t>(left);
        std::copy(message.begin() + static_cast<long>(offset),
                  message.begin() + static_cast<long>(offset + n), r.begin() + 2);
        reports.push_back(r);
        offset += n;
    }
    return reports;
}

// Stops at the first report that is not fully written; those before it have already reached the
// device.
inline int send(hid_device *dev, const Bytes &message)
{
    for (const Bytes &r : frame(message))
        if (hid_write(dev, r.data(), r.size()) != 65)
            return -1;
    return 0;
}

struct Received {
    int result = 0;               // the last read's result: > 0 when a whole reply was joined
    Bytes message;                // the joined payload
    std::vector<uint8_t> headers; // the header byte of every report read
    std::vector<int> counts;      // what each read returned
};

inline Received receive(hid_device *dev, int timeout_ms = 200)
{
    Received got;
    // The bound of 16 reports, or 1008 payload bytes, keeps a device that never sends a final
    // report from holding the test forever.
    for (int i = 0; i < 16; ++i) {
        uint8_t report[65] = {};
        got.result = hid_read_timeout(dev, report, sizeof report, timeout_ms);
        if (got.result <= 0)
            return got;
        got.counts.push_back(got.result);
        const uint8_t header = report[1];
        got.headers.push_back(header);
        // The amount comes from the header, not from the read's result, so after a short read the
        // rest of the payload is taken from the zeroed buffer.
        const size_t n = (header & 0x80) ? 63 : (header & 0x7F);
        // A header such as 0x45 claims 69 bytes; the cap at 63 keeps the copy within the 65-byte
        // buffer.
        got.message.insert(got.message.end(), report + 2, report + 2 + (n > 63 ? 63 : n));
        if (!(header & 0x80))
            return got;
    }
    return got;
}

// Reads a single reply. Reports already waiting from an earlier request would be taken as the
// answer to this one.
inline Received transact(hid_device *dev, const Bytes &request)
{
    if (send(dev, request) != 0) {
        Received failed;
        failed.result = -1;
        return failed;
    }
    return receive(dev);
}

// Every test starts from a fresh device whose idle reads return at once.
class SimTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
    void TearDown() override
    {
        // Handles are closed before the counts are checked, so what remains was opened or listed
        // without the fixture and not released by the test.
        for (hid_device *dev : opened_)
            hid_close(dev);
        EXPECT_EQ(pellsim::open_handles(), 0);
        EXPECT_EQ(pellsim::enumerations_outstanding(), 0);
    }
    hid_device *open()
    {
        hid_device *dev = open_device();
        if (dev)
            opened_.push_back(dev);
        return dev;
    }
    void close(hid_device *dev)
    {
        // The handle leaves the list first, otherwise TearDown would close it a second time. Tests
        // should therefore use this instead of hid_close for handles from open().
        opened_.erase(std::remove(opened_.begin(), opened_.end(), dev), opened_.end());
        hid_close(dev);
    }

  private:
    std::vector<hid_device *> opened_;
};

} // namespace simtest
