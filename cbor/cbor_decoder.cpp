// CBOR decoder: reads items in place through a copyable cursor; never allocates and never looks
// at a byte at or beyond the cursor's end.
#include "cbor.h"

#include <cstring>

namespace
{

constexpr int ANY_MAJOR = -1;
constexpr uint8_t BREAK = 0xFF;
constexpr uint32_t SKIP_NESTING_LIMIT = 10;

// Limits on the additional information: 1, 2, 4 or 8 argument bytes.
constexpr uint8_t AI_1_BYTE = 24;
constexpr uint8_t AI_2_BYTES = 25;
constexpr uint8_t AI_4_BYTES = 26;
constexpr uint8_t AI_8_BYTES = 27;

uint64_t bytes_left(const cbor_decoder *dec, const uint8_t *from)
{
    return static_cast<uint64_t>(dec->end - from);
}

// The big-endian argument of n (1, 2, 4 or 8) bytes; fixed sizes, so each is a load or two.
uint64_t read_be(const uint8_t *p, uint64_t n)
{
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return uint64_t{p[0]} << 8 | p[1];
    case 4:
        return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    default:
        return read_be(p, 4) << 32 | read_be(p + 4, 4);
    }
}

// The body of cbor_at_end, inlined into every read.
inline bool no_item_left(const cbor_decoder *dec)
{
    if (dec->cur >= dec->end)
        return true;
    // Definite containers first: every reply and every map the tool reads is one.
    if (dec->flags == CBOR_FLAG_CONTAINER)
        return dec->remaining == 0;
    if (dec->flags == (CBOR_FLAG_CONTAINER | CBOR_FLAG_INDEFINITE))
        return *dec->cur == BREAK;
    return false;
}

void count_item(cbor_decoder *dec)
{
    dec->remaining--;
}

} // namespace

// Reads the head at the cursor without moving it. Returns the head's length in bytes, or a
// failure code. `major` may be ANY_MAJOR to accept every major type. Inlined into every read:
// the lookups read item after item in tight loops, and a call per head costs more than the head.
[[gnu::always_inline]] static inline int32_t cbor_read_head(const cbor_decoder *dec, uint64_t *arg,
                                                            uint8_t ai_limit, int major)
{
    if (no_item_left(dec))
        return CBOR_ERR_END;
    const uint8_t ib = *dec->cur;
    if (major != ANY_MAJOR && (ib >> 5) != major)
        return CBOR_ERR_TYPE;
    const uint8_t ai = ib & 0x1F;
    if (ai <= 23) {
        *arg = ai;
        return 1;
    }
    if (ai > ai_limit)
        return CBOR_ERR_RANGE;
    const uint64_t n = uint64_t{1} << (ai - 24);
    // The head's last byte must lie before end; a head ending on the last byte is read.
    if (n >= bytes_left(dec, dec->cur))
        return CBOR_ERR_END;
    *arg = read_be(dec->cur + 1, n);
    return static_cast<int32_t>(n + 1);
}

// Reads a string head and checks that its payload lies within the buffer.
static int32_t read_string(const cbor_decoder *dec, int major, const uint8_t **payload,
                           uint64_t *len)
{
    uint64_t n = 0;
    const int32_t head = cbor_read_head(dec, &n, AI_8_BYTES, major);
    if (head < 0)
        return head;
    const uint8_t *start = dec->cur + head;
    if (n > bytes_left(dec, start))
        return CBOR_ERR_END;
    *payload = start;
    *len = n;
    return head;
}

// Reads a whole string item and moves past it.
static int32_t get_string(cbor_decoder *dec, int major, const uint8_t **buf, uint64_t *len)
{
    const uint8_t *payload = nullptr;
    uint64_t n = 0;
    const int32_t head = read_string(dec, major, &payload, &n);
    if (head < 0)
        return head;
    *buf = payload;
    *len = n;
    dec->cur = payload + n;
    count_item(dec);
    return 0;
}

// Opens `sub` on the container at the cursor: 0x9F/0xBF (indefinite) or a definite head.
// `sub` is written only on success, so entering in place cannot disturb the cursor on failure.
static int32_t open_container(const cbor_decoder *dec, cbor_decoder *sub, int major)
{
    const uint8_t indefinite_start = static_cast<uint8_t>(major << 5 | 31);
    cbor_decoder opened = *dec;
    opened.remaining = 0;
    if (dec->cur < dec->end && *dec->cur == indefinite_start) {
        opened.flags = CBOR_FLAG_CONTAINER | CBOR_FLAG_INDEFINITE;
        opened.cur = dec->cur + 1;
        *sub = opened;
        return 0;
    }
    uint64_t count = 0;
    const int32_t head = cbor_read_head(dec, &count, AI_4_BYTES, major);
    if (head < 0)
        return head;
    if (major == CBOR_TYPE_MAP) {
        if (count >= 0x80000000ull)
            return CBOR_ERR_RANGE;
        count *= 2;
    }
    opened.remaining = static_cast<uint32_t>(count);
    opened.flags = CBOR_FLAG_CONTAINER;
    opened.cur = dec->cur + head;
    *sub = opened;
    return 0;
}

// Passes one whole item. A tag encloses its item: the pair counts as one item, and the item is
// passed one nesting level deeper, so chains of tags are bounded by the limit like containers.
static int32_t cbor_skip_limited(cbor_decoder *dec, uint32_t limit)
{
    if (limit == 0)
        return CBOR_ERR_NESTING;
    const int32_t type = cbor_get_type(dec);
    if (type < 0)
        return type;
    switch (type) {
    case CBOR_TYPE_BSTR:
    case CBOR_TYPE_TSTR: {
        const uint8_t *payload = nullptr;
        uint64_t len = 0;
        return get_string(dec, type, &payload, &len);
    }
    case CBOR_TYPE_ARRAY:
    case CBOR_TYPE_MAP: {
        cbor_decoder sub;
        const int32_t opened = open_container(dec, &sub, type);
        if (opened < 0)
            return opened;
        int32_t result = 0;
        while (!cbor_at_end(&sub)) {
            result = cbor_skip_limited(&sub, limit - 1);
            if (result < 0)
                break;
        }
        cbor_leave_container(dec, &sub);
        return result;
    }
    case CBOR_TYPE_TAG: {
        uint64_t tag = 0;
        const int32_t head = cbor_read_head(dec, &tag, AI_8_BYTES, CBOR_TYPE_TAG);
        if (head < 0)
            return head;
        cbor_decoder item = *dec;
        item.cur += head;
        const int32_t result = cbor_skip_limited(&item, limit - 1);
        if (result < 0)
            return result; // the tag and its item stay unread together
        *dec = item;
        return 0;
    }
    default: {
        const int32_t head = cbor_skip_simple(dec);
        return head < 0 ? head : 0;
    }
    }
}

void cbor_decoder_init(cbor_decoder *dec, const uint8_t *buf, uint64_t len)
{
    dec->cur = buf;
    dec->end = buf + len;
    dec->remaining = 0;
    dec->flags = 0;
}

bool cbor_at_end(const cbor_decoder *dec)
{
    return no_item_left(dec);
}

int32_t cbor_get_type(const cbor_decoder *dec)
{
    if (cbor_at_end(dec))
        return CBOR_ERR_END;
    return *dec->cur >> 5;
}

namespace
{

template <typename T> int32_t get_unsigned(cbor_decoder *dec, T *out, uint8_t ai_limit)
{
    uint64_t v = 0;
    const int32_t head = cbor_read_head(dec, &v, ai_limit, CBOR_TYPE_UINT);
    if (head < 0) {
        *out = 0;
        return head;
    }
    *out = static_cast<T>(v);
    dec->cur += head;
    count_item(dec);
    return head;
}

template <typename T> int32_t get_signed(cbor_decoder *dec, T *out, uint8_t ai_limit, uint64_t max)
{
    const int32_t type = cbor_get_type(dec);
    if (type < 0)
        return type;
    if (type != CBOR_TYPE_UINT && type != CBOR_TYPE_NINT)
        return CBOR_ERR_TYPE;
    uint64_t a = 0;
    const int32_t head = cbor_read_head(dec, &a, ai_limit, type);
    if (head < 0)
        return head;
    if (a > max)
        return CBOR_ERR_RANGE;
    const int64_t value =
        type == CBOR_TYPE_UINT ? static_cast<int64_t>(a) : -1 - static_cast<int64_t>(a);
    *out = static_cast<T>(value);
    dec->cur += head;
    count_item(dec);
    return head;
}

} // namespace

int32_t cbor_get_uint8(cbor_decoder *dec, uint8_t *out)
{
    return get_unsigned(dec, out, AI_1_BYTE);
}

int32_t cbor_get_uint16(cbor_decoder *dec, uint16_t *out)
{
    return get_unsigned(dec, out, AI_2_BYTES);
}

int32_t cbor_get_uint32(cbor_decoder *dec, uint32_t *out)
{
    return get_unsigned(dec, out, AI_4_BYTES);
}

int32_t cbor_get_int8(cbor_decoder *dec, int8_t *out)
{
    return get_signed(dec, out, AI_1_BYTE, 127);
}

int32_t cbor_get_int16(cbor_decoder *dec, int16_t *out)
{
    return get_signed(dec, out, AI_2_BYTES, 32767);
}

int32_t cbor_get_int32(cbor_decoder *dec, int32_t *out)
{
    return get_signed(dec, out, AI_4_BYTES, 2147483647);
}

int32_t cbor_get_tag(cbor_decoder *dec, uint32_t *tag)
{
    uint64_t v = 0;
    const int32_t head = cbor_read_head(dec, &v, AI_4_BYTES, CBOR_TYPE_TAG);
    if (head < 0)
        return head;
    *tag = static_cast<uint32_t>(v);
    dec->cur += head; // the tagged item is counted when it is read
    return 0;
}

// A decimal fraction is tag 4 (in its one-byte head) on an array of exponent and mantissa.
// Elements past the second are passed over, so the cursor always ends after the whole item.
int32_t cbor_get_decimal_frac(cbor_decoder *dec, int32_t *e, int32_t *m)
{
    uint64_t tag = 0;
    const int32_t head = cbor_read_head(dec, &tag, AI_4_BYTES, CBOR_TYPE_TAG);
    if (head < 0)
        return CBOR_ERR_NOT_FOUND;
    const bool tag_4 = *dec->cur == 0xC4;
    dec->cur += head;
    if (!tag_4)
        return CBOR_ERR_NOT_FOUND;
    cbor_decoder array;
    if (open_container(dec, &array, CBOR_TYPE_ARRAY) < 0)
        return CBOR_ERR_NOT_FOUND;
    int32_t result = cbor_get_int32(&array, e);
    if (result >= 0)
        result = cbor_get_int32(&array, m);
    if (result >= 0) {
        result = 0;
        while (!cbor_at_end(&array)) {
            result = cbor_skip_limited(&array, SKIP_NESTING_LIMIT - 1);
            if (result < 0)
                break;
        }
    }
    cbor_leave_container(dec, &array);
    return result;
}

int32_t cbor_enter_array(const cbor_decoder *dec, cbor_decoder *sub)
{
    return open_container(dec, sub, CBOR_TYPE_ARRAY);
}

int32_t cbor_enter_map(const cbor_decoder *dec, cbor_decoder *sub)
{
    return open_container(dec, sub, CBOR_TYPE_MAP);
}

// Passes the break of an indefinite-length container; never moves past the end of the buffer,
// even when the container was cut short before its break.
void cbor_leave_container(cbor_decoder *dec, const cbor_decoder *sub)
{
    if (dec->remaining != 0)
        dec->remaining--;
    const uint8_t *cur = sub->cur;
    if (sub->flags == (CBOR_FLAG_CONTAINER | CBOR_FLAG_INDEFINITE) && cur < sub->end)
        cur++;
    dec->cur = cur;
}

int32_t cbor_get_bstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len)
{
    return get_string(dec, CBOR_TYPE_BSTR, buf, len);
}

int32_t cbor_get_tstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len)
{
    return get_string(dec, CBOR_TYPE_TSTR, buf, len);
}

int32_t cbor_get_null(cbor_decoder *dec)
{
    if (dec->cur >= dec->end)
        return CBOR_ERR_END;
    if (*dec->cur != 0xF6)
        return CBOR_ERR_TYPE;
    dec->cur++;
    count_item(dec);
    return 0;
}

int32_t cbor_get_bool(cbor_decoder *dec, bool *b)
{
    if (dec->cur >= dec->end)
        return CBOR_ERR_END;
    const uint8_t byte = *dec->cur;
    if (byte != 0xF4 && byte != 0xF5)
        return CBOR_ERR_TYPE;
    *b = byte == 0xF5;
    dec->cur++;
    count_item(dec);
    return 0;
}

int32_t cbor_skip(cbor_decoder *dec)
{
    return cbor_skip_limited(dec, SKIP_NESTING_LIMIT);
}

int32_t cbor_get_subcbor(cbor_decoder *dec, const uint8_t **start, uint64_t *len)
{
    const uint8_t *from = dec->cur;
    *start = from;
    const int32_t result = cbor_skip(dec);
    *len = static_cast<uint64_t>(dec->cur - from);
    return result;
}

int32_t cbor_skip_simple(cbor_decoder *dec)
{
    uint64_t arg = 0;
    const int32_t head = cbor_read_head(dec, &arg, AI_8_BYTES, ANY_MAJOR);
    if (head < 0)
        return head;
    dec->cur += head;
    count_item(dec);
    return head;
}

int32_t cbor_get_key_tstr(const cbor_decoder *dec, const char *key, cbor_decoder *value)
{
    const uint64_t key_len = std::strlen(key);
    *value = *dec;
    while (!cbor_at_end(value)) {
        const uint8_t *text = nullptr;
        uint64_t len = 0;
        const int32_t read = get_string(value, CBOR_TYPE_TSTR, &text, &len);
        if (read < 0)
            return read;
        if (len == key_len && std::memcmp(text, key, static_cast<size_t>(len)) == 0)
            return 0;
        const int32_t skipped = cbor_skip_limited(value, SKIP_NESTING_LIMIT);
        if (skipped < 0)
            return skipped;
    }
    return CBOR_ERR_NOT_FOUND;
}
