// The six requests the device answers. Each builder encodes its request at the start of
// `buf` (of `size` bytes, normally CMD_BUF_SIZE and prefilled with 0xFF by the caller) and
// returns the encoder's running length.
#pragma once

#include "device/hid_packet.h"

#include <cstddef>
#include <cstdint>

uint32_t build_version_query(uint8_t *buf, uint32_t size);
uint32_t build_mem_query(uint8_t *buf, uint32_t size);
uint32_t build_reset_request(uint8_t *buf, uint32_t size);
// Only the CBOR part {"flash":{"write":page,"len":count}}; the caller adds the 0xFF
// separator and the image bytes after it.
uint32_t build_flash_write_request(uint8_t *buf, uint32_t size, uint32_t page, uint64_t count);
uint32_t build_verify_request(uint8_t *buf, uint32_t size);
uint32_t build_done_request(uint8_t *buf, uint32_t size);

typedef uint32_t (*request_builder)(uint8_t *buf, uint32_t size);

// One exchange of a request that is all CBOR: fills `buf` (CMD_BUF_SIZE bytes) with 0xFF,
// encodes the request at its start and sends it through the handle's send_cmd slot. On success
// msg->dec stands on the reply's data, in `buf`, just after the status code.
int send_request(dev_handle *handle, request_builder build, uint8_t *buf, cmd_msg *msg);
// send_request that tells why it failed: DEV_OK, or the exchange's error.
dev_error dev_request(dev_handle *handle, request_builder build, uint8_t *buf, cmd_msg *msg);

// The version text of a version query's reply (msg->dec just after its status), written
// zero-terminated into `out`; its length, or -1 when it is missing or does not fit.
int version_from_reply(cmd_msg *msg, char *out, size_t size);

// What a version query learnt: whether the exchange went through, and whether the reply
// carried a version.
struct dev_version_reply {
    dev_error error;  // DEV_OK when the device answered; else why the exchange failed
    bool has_version; // the reply carried a version that fits: it is in the caller's buffer
};

// Room for the longest version text the device sends, its terminator included.
enum { DEV_VERSION_MAX = 32 };

// Asks an application-mode device for its firmware version and writes it zero-terminated into
// `out` ("" when there is none); a failed exchange is told apart from a reply without a version.
dev_version_reply device_version(dev_handle *handle, char *out, size_t size);
// A mem query whose reply is not read: DEV_OK while the device answers, else why it did not.
dev_error device_ping(dev_handle *handle);
