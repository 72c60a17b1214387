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

// Records why the handle's last operation failed and gives the failure result.
int failed(dev_handle *handle, dev_error_code code, int32_t status = 0)
{
    handle->last_error = dev_error{code, status};
    return -1;
}

// A slot of another transport may fail without saying why: `code` then stands for it.
int failed_unless_told(dev_handle *handle, dev_error_code code)
{
    if (!dev_failed(handle->last_error))
        handle->last_error = dev_error_of(code);
    return -1;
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
            PELL_LOG(1, "HID Error: %ls\n", error_text(handle->dev));
            return failed(handle, DEV_ERR_DISCONNECTED);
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
            PELL_LOG(1, "HID Error: %ls\n", error_text(handle->dev));
            return failed(handle, DEV_ERR_DISCONNECTED);
        }
        if (got == 0) {
            PELL_LOG(1, "no reply within %d ms\n", int(HID_READ_TIMEOUT_MS));
            return failed(handle, DEV_ERR_TIMEOUT);
        }
        if (got < header_bytes) {
            PELL_LOG(1, "malformed report, %d bytes read\n", got);
            return failed(handle, DEV_ERR_MALFORMED);
        }

        const bool more = (report[1] & more_follows) != 0;
        const int claimed = report[1] & length_mask;
        const int bytes = more ? int(HID_PAYLOAD_SIZE) : claimed;
        PELL_LOG(5, "flag: %-3s : Packet: %d : Size : %d\n", more ? "Yes" : "No",
                 more ? -1 : claimed, bytes);

        if (bytes > HID_PAYLOAD_SIZE) {
            PELL_LOG(1, "malformed report, length %d above 63\n", bytes);
            return failed(handle, DEV_ERR_MALFORMED);
        }
        if (got < header_bytes + bytes) {
            PELL_LOG(1, "malformed report, %d bytes read for %d payload bytes\n", got, bytes);
            return failed(handle, DEV_ERR_MALFORMED);
        }
        // A reply longer than the device ever sends, or than the caller can hold, is refused.
        const uint32_t sum = total + uint32_t(bytes);
        if (sum > HID_REPLY_MAX || sum > capacity) {
            PELL_LOG(1, "current packet length %d exceeds buf %d\n", int(sum), int(HID_REPLY_MAX));
            return failed(handle, DEV_ERR_MALFORMED);
        }
        std::memcpy(buf + total, report + header_bytes, size_t(bytes));
        total = sum;
        if (!more)
            return int(total);
    }
}

int hid_send_cmd(dev_handle *handle, cmd_msg *msg, uint32_t capacity)
{
    handle->last_error = dev_error_of(DEV_OK);
    // A reply is never an earlier one: whatever is already waiting is stale.
    if (handle->discard)
        handle->discard(handle);
    if (handle->send_packet(handle, msg->buf, msg->len) < 0) {
        PELL_LOG(1, "HID write failed\n");
        return failed_unless_told(handle, DEV_ERR_DISCONNECTED);
    }
    const int received = handle->recv_packet(handle, msg->buf, capacity);
    if (received < 0)
        return failed_unless_told(handle, DEV_ERR_DISCONNECTED);

    msg->len = uint32_t(received);
    cbor_decoder_init(&msg->dec, msg->buf, msg->len);
    if (cbor_enter_array(&msg->dec, &msg->dec) < 0) {
        PELL_LOG(1, "array content not found at key\n");
        return failed(handle, DEV_ERR_MALFORMED);
    }
    int32_t status = 0;
    if (cbor_get_int32(&msg->dec, &status) < 0) {
        PELL_LOG(1, "can't get return value\n");
        return failed(handle, DEV_ERR_MALFORMED);
    }
    if (status < 0) {
        PELL_LOG(1, "Command error\n");
        return failed(handle, DEV_ERR_REFUSED, status);
    }
    return 0;
}

dev_error dev_exchange(dev_handle *handle, cmd_msg *msg, uint32_t capacity)
{
    handle->last_error = dev_error_of(DEV_OK);
    if (handle->send_cmd(handle, msg, capacity) >= 0)
        return dev_error_of(DEV_OK);
    failed_unless_told(handle, DEV_ERR_DISCONNECTED);
    return handle->last_error;
}
