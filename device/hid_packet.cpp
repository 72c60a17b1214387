// Cutting messages into 65-byte HID reports, joining replies, and the request/reply exchange.
#include "device/hid_packet.h"

#include "support/log.h"

#include <cstring>

namespace
{

constexpr uint8_t more_follows = 0x80;
constexpr uint8_t length_mask = 0x7F;
constexpr int header_bytes = 2; // report id + header

// hid_error may have no text to give.
const wchar_t *error_text(hid_device *dev)
{
    const wchar_t *text = hid_error(dev);
    return text ? text : L"";
}

} // namespace

int hid_send_packet(dev_handle *handle, const uint8_t *data, uint32_t len)
{
    if (len == 0)
        return 0;
    uint8_t report[HID_REPORT_SIZE];
    report[0] = HID_REPORT_ID_OUT;
    uint8_t sequence = 0;
    uint32_t offset = 0;
    uint32_t remaining = len;
    for (;;) {
        std::memset(report + 1, 0xFF, HID_REPORT_SIZE - 1);
        const bool last = remaining <= HID_PAYLOAD_SIZE;
        const uint32_t chunk = last ? remaining : uint32_t(HID_PAYLOAD_SIZE);
        report[1] = last ? uint8_t(remaining) : uint8_t(more_follows | sequence);
        std::memcpy(report + header_bytes, data + offset, chunk);
        if (hid_write(handle->dev, report, HID_REPORT_SIZE) <= 0) {
            _log(1, "[E] %s(%d): HID Error: %ls\n", __func__, __LINE__, error_text(handle->dev));
            return -1;
        }
        if (last)
            return 0;
        offset += HID_PAYLOAD_SIZE;
        remaining -= HID_PAYLOAD_SIZE;
        ++sequence;
    }
}

int hid_recv_packet(dev_handle *handle, uint8_t *buf, uint32_t capacity)
{
    uint32_t total = 0;
    for (;;) {
        // Zeroed so that no byte of an earlier report or of the stack can enter the reply.
        uint8_t report[HID_REPORT_SIZE] = {};
        const int got = hid_read_timeout(handle->dev, report, HID_REPORT_SIZE, HID_READ_TIMEOUT_MS);
        if (got < 0) {
            _log(1, "[E] %s(%d): HID Error: %ls\n", __func__, __LINE__, error_text(handle->dev));
            return -1;
        }
        if (got == 0) {
            _log(1, "[E] %s(%d): no reply within %d ms\n", __func__, __LINE__,
                 int(HID_READ_TIMEOUT_MS));
            return -1;
        }
        if (got < header_bytes) {
            _log(1, "[E] %s(%d): malformed report, %d bytes read\n", __func__, __LINE__, got);
            return -1;
        }

        const bool more = (report[1] & more_follows) != 0;
        const int claimed = report[1] & length_mask;
        const int bytes = more ? int(HID_PAYLOAD_SIZE) : claimed;
        _log(5, "[V] %s(%d): flag: %-3s : Packet: %d : Size : %d\n", __func__, __LINE__,
             more ? "Yes" : "No", more ? -1 : claimed, bytes);

        if (bytes > HID_PAYLOAD_SIZE) {
            _log(1, "[E] %s(%d): malformed report, length %d above 63\n", __func__, __LINE__,
                 bytes);
            return -1;
        }
        if (got < header_bytes + bytes) {
            _log(1, "[E] %s(%d): malformed report, %d bytes read for %d payload bytes\n", __func__,
                 __LINE__, got, bytes);
            return -1;
        }
        // A reply longer than the device ever sends, or than the caller can hold, is refused.
        const uint32_t sum = total + uint32_t(bytes);
        if (sum > HID_REPLY_MAX || sum > capacity) {
            _log(1, "[E] %s(%d): current packet length %d exceeds buf %d\n", __func__, __LINE__,
                 int(sum), int(HID_REPLY_MAX));
            return -1;
        }
        std::memcpy(buf + total, report + header_bytes, size_t(bytes));
        total = sum;
        if (!more)
            return int(total);
    }
}

int hid_send_cmd(dev_handle *handle, cmd_msg *msg, uint32_t capacity)
{
    // A reply is never an earlier one: whatever is already waiting is stale.
    if (handle->discard)
        handle->discard(handle);
    if (handle->send_packet(handle, msg->buf, msg->len) < 0) {
        _log(1, "[E] %s(%d): HID write failed\n", __func__, __LINE__);
        return -1;
    }
    const int received = handle->recv_packet(handle, msg->buf, capacity);
    if (received < 0)
        return -1;

    msg->len = uint32_t(received);
    cbor_decoder_init(&msg->dec, msg->buf, msg->len);
    if (cbor_enter_array(&msg->dec, &msg->dec) < 0) {
        _log(1, "[E] %s(%d): array content not found at key\n", __func__, __LINE__);
        return -1;
    }
    int32_t status = 0;
    if (cbor_get_int32(&msg->dec, &status) < 0) {
        _log(1, "[E] %s(%d): can't get return value\n", __func__, __LINE__);
        return -1;
    }
    if (status < 0) {
        _log(1, "[E] %s(%d): Command error\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}
