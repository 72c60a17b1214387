// The requests the Pell x2 answers, encoded as the firmware expects them byte for byte.
#include "device/requests.h"

#include "cbor/cbor.h"
#include "cbor/cbor_dict.h"

#include <cstring>

namespace
{

uint32_t encoded_length(const cbor_encoder &enc)
{
    return uint32_t(cbor_encoded_len(&enc));
}

// {"<group>":{"<action>":true}}
uint32_t build_flag_request(uint8_t *buf, uint32_t size, const char *group, const char *action)
{
    // For "upgrade" and "reset" the encoding takes 17 bytes: 1 for each map header, 8 and 6 for
    // the keys with their length bytes, 1 for true.
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf, size);
    cbor_fmt_map(&enc, 1);
    cbor_put_tstr(&enc, group);
    cbor_fmt_map(&enc, 1);
    cbor_put_tstr(&enc, action);
    cbor_fmt_bool(&enc, true);
    return encoded_length(enc);
}

// The firmware recognises a query by a map header announcing two pairs followed by the bare
// key; no value follows.
uint32_t build_query(uint8_t *buf, uint32_t size, const char *key)
{
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf, size);
    cbor_fmt_map(&enc, 2);
    cbor_put_tstr(&enc, key);
    return encoded_length(enc);
}

} // namespace

uint32_t build_version_query(uint8_t *buf, uint32_t size)
{
    return build_query(buf, size, "version");
}

uint32_t build_mem_query(uint8_t *buf, uint32_t size)
{
    return build_query(buf, size, "mem");
}

uint32_t build_reset_request(uint8_t *buf, uint32_t size)
{
    return build_flag_request(buf, size, "upgrade", "reset");
}

// {"flash":{"write":page,"len":count}}: the page number is itself the value of "write", and the
// pairs go out in this order.
uint32_t build_flash_write_request(uint8_t *buf, uint32_t size, uint32_t page, uint64_t count)
{
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf, size);
    cbor_fmt_map(&enc, 1);
    cbor_put_tstr(&enc, "flash");
    cbor_fmt_map(&enc, 2);
    cbor_put_tstr(&enc, "write");
    cbor_fmt_uint(&enc, page);
    cbor_put_tstr(&enc, "len");
    cbor_fmt_uint(&enc, count);
    return encoded_length(enc);
}

uint32_t build_verify_request(uint8_t *buf, uint32_t size)
{
    return build_flag_request(buf, size, "flash", "verify");
}

uint32_t build_done_request(uint8_t *buf, uint32_t size)
{
    return build_flag_request(buf, size, "upgrade", "done");
}

// `buf` must hold CMD_BUF_SIZE bytes and outlive `msg`, whose decoder reads from it. The reply
// overwrites the request, so every exchange builds its request anew.
dev_error dev_request(dev_handle *handle, request_builder build, uint8_t *buf, cmd_msg *msg)
{
    // Filled before `build` writes, so the bytes behind a short request are 0xFF and not leftovers
    // of the caller's stack.
    std::memset(buf, 0xFF, CMD_BUF_SIZE);
    *msg = cmd_msg{};
    msg->buf = buf;
    msg->len = build(buf, CMD_BUF_SIZE);
    return dev_exchange(handle, msg, CMD_BUF_SIZE);
}

// The reason for a -1 stays in handle->last_error.
int send_request(dev_handle *handle, request_builder build, uint8_t *buf, cmd_msg *msg)
{
    return dev_failed(dev_request(handle, build, buf, msg)) ? -1 : 0;
}

// Call it after a successful exchange, while msg->dec still stands just after the status; the
// lookup starts from there.
int version_from_reply(cmd_msg *msg, char *out, size_t size)
{
    if (!msg || !out || size == 0)
        return -1;
    // One byte stays free for the terminator: a longer text is refused, not cut.
    const int32_t len = dict_has_str("version", &msg->dec, out, size - 1);
    if (len < 0) {
        out[0] = '\0';
        return -1;
    }
    out[len] = '\0';
    return len;
}

// The two results are separate: a device that answers without a readable version gives DEV_OK with
// false, while a failed exchange gives its error with false.
dev_version_reply device_version(dev_handle *handle, char *out, size_t size)
{
    if (!handle)
        return dev_version_reply{dev_error_of(DEV_ERR_NOT_FOUND), false};
    if (!out || size == 0) // nowhere to put it: not worth asking
        return dev_version_reply{dev_error_of(DEV_ERR_NO_MEMORY), false};
    // Emptied first, so that a failed exchange leaves the caller an empty string.
    out[0] = '\0';
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    const dev_error error = dev_request(handle, build_version_query, buf, &msg);
    if (dev_failed(error))
        return dev_version_reply{error, false};
    return dev_version_reply{error, version_from_reply(&msg, out, size) >= 0};
}

// Success means that a reply with a status >= 0 came back; the memory figures behind it are not
// read. `handle` must not be null, as the exchange writes to it at once.
dev_error device_ping(dev_handle *handle)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    return dev_request(handle, build_mem_query, buf, &msg);
}
