// 65-byte HID report framing and the request/reply exchange.
#pragma once

#include "cbor/cbor.h"
#include "device.h"

#include <cstdint>

enum {
    HID_REPORT_SIZE = 65, // report id + header + 63 payload bytes
    HID_PAYLOAD_SIZE = 63,
    HID_REPORT_ID_OUT = 0x02,
    HID_REPLY_MAX = 256, // longest reply the device sends
    HID_READ_TIMEOUT_MS = 10000,
    CMD_BUF_SIZE = 512, // every request buffer in the tool
};

// One exchange: the request in buf[0..len), then the reply in the same buffer.
struct cmd_msg {
    uint8_t *buf;
    uint32_t len;
    cbor_decoder dec; // after success: inside the reply array, just after the status
};

// Sends data[0..len) (caller's) as 65-byte output reports on the handle; 0, or -1 when hidapi
// refuses a report (logged).
int hid_send_packet(dev_handle *handle, const uint8_t *data, uint32_t len);
// Reads reports until the last of one reply and joins their payloads into the caller's buf;
// the reply's length, or -1 on an error, a time-out, a malformed report or an overlong reply.
int hid_recv_packet(dev_handle *handle, uint8_t *buf, uint32_t capacity);
// Sends msg->buf[0..msg->len) and reads the reply into msg->buf (`capacity` bytes, the caller's);
// 0 with msg->dec just after a status >= 0, or -1 (logged) for any failure or a negative status.
int hid_send_cmd(dev_handle *handle, cmd_msg *msg, uint32_t capacity);
// One exchange through the handle's send_cmd slot: DEV_OK, or why it failed (also kept in
// handle->last_error). On success msg->dec stands just after the reply's status.
dev_error dev_exchange(dev_handle *handle, cmd_msg *msg, uint32_t capacity);
