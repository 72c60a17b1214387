// Keyed lookups in device replies, and a bounded walk over CBOR items. Every lookup works on
// copies of the caller's cursor.
#include "cbor_dict.h"

#include <climits>
#include <cstring>

namespace
{

constexpr uint32_t WALK_DEPTH_LIMIT = 10;

uint32_t load32(const void *bytes)
{
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Keys are a few bytes long: from 4 to 8 bytes, two overlapping words cover them, which is
// cheaper than a call to memcmp.
bool key_matches(const char *key, uint64_t key_len, const uint8_t *text, uint64_t len)
{
    if (len != key_len)
        return false;
    if (len >= 4 && len <= 8)
        return load32(text) == load32(key) && load32(text + len - 4) == load32(key + len - 4);
    return std::memcmp(text, key, static_cast<size_t>(len)) == 0;
}

// Opens the map at `cursor` for a lookup; 0, DICT_ERR_MISSING or DICT_ERR_TYPE.
int32_t open_map(const cbor_decoder *cursor, cbor_decoder *map)
{
    const int32_t opened = cbor_enter_map(cursor, map);
    if (opened == CBOR_ERR_TYPE)
        return DICT_ERR_TYPE;
    return opened < 0 ? DICT_ERR_MISSING : 0;
}

// Index of the lowest set bit of a non-zero mask.
uint32_t lowest_bit(uint32_t mask)
{
    return static_cast<uint32_t>(__builtin_ctz(mask));
}

// The bits of the keys among `candidates` that equal the text; several when a key is asked twice.
uint32_t keys_matching(const char *const *keys, const uint64_t *key_lens, uint32_t candidates,
                       const uint8_t *text, uint64_t len)
{
    uint32_t matched = 0;
    for (uint32_t left = candidates; left != 0; left &= left - 1) {
        const uint32_t i = lowest_bit(left);
        if (key_matches(keys[i], key_lens[i], text, len))
            matched |= 1u << i;
    }
    return matched;
}

// Walks the items of a container cursor until its end or the first item that fails.
void walk_items(cbor_decoder *sub, uint32_t depth)
{
    while (!cbor_at_end(sub)) {
        if (decode_cbor_item(sub, depth) < 0)
            return;
    }
}

void walk_pairs(cbor_decoder *sub, uint32_t depth)
{
    while (!cbor_at_end(sub)) {
        if (decode_cbor_item(sub, depth) < 0)
            return;
        if (decode_cbor_item(sub, depth) < 0)
            return;
    }
}

void walk_all(cbor_decoder *cursor)
{
    while (!cbor_at_end(cursor)) {
        if (decode_cbor_item(cursor, 0) < 0)
            return;
    }
}

int32_t walk_scalar(cbor_decoder *cursor, int32_t type)
{
    const uint8_t *bytes = nullptr;
    uint64_t len = 0;
    int32_t result = -1;
    switch (type) {
    case CBOR_TYPE_UINT: {
        uint32_t v;
        result = cbor_get_uint32(cursor, &v);
        break;
    }
    case CBOR_TYPE_NINT: {
        int32_t v;
        result = cbor_get_int32(cursor, &v);
        break;
    }
    case CBOR_TYPE_BSTR:
        result = cbor_get_bstr(cursor, &bytes, &len);
        break;
    case CBOR_TYPE_TSTR:
        result = cbor_get_tstr(cursor, &bytes, &len);
        break;
    default:
        break;
    }
    return result < 0 ? -1 : 1;
}

// Tag 0 encloses a date-time text, which is read as the tag's item. Other tags are not walked.
int32_t walk_tag(cbor_decoder *cursor)
{
    uint32_t tag = 0;
    if (cbor_get_tag(cursor, &tag) < 0 || tag != 0)
        return -1;
    const uint8_t *text = nullptr;
    uint64_t len = 0;
    return cbor_get_tstr(cursor, &text, &len) < 0 ? -1 : 1;
}

int32_t walk_simple(cbor_decoder *cursor)
{
    bool b;
    if (cbor_get_bool(cursor, &b) >= 0 || cbor_get_null(cursor) >= 0 ||
        cbor_skip_simple(cursor) >= 0)
        return 1;
    return -1;
}

} // namespace

int32_t dict_has_value(const char *key, const cbor_decoder *cursor, cbor_decoder *out)
{
    cbor_decoder map;
    const int32_t opened = open_map(cursor, &map);
    *out = *cursor;
    if (opened < 0)
        return opened;
    const uint64_t key_len = std::strlen(key);
    while (!cbor_at_end(&map)) {
        const uint8_t *text = nullptr;
        uint64_t len = 0;
        if (cbor_get_tstr(&map, &text, &len) < 0)
            return DICT_ERR_TYPE;
        if (key_matches(key, key_len, text, len)) {
            out->cur = map.cur;
            return 0;
        }
        // A value that cannot be passed over leaves no trustworthy place for the next key.
        if (cbor_skip(&map) < 0)
            return DICT_ERR_MISSING;
    }
    return DICT_ERR_MISSING;
}

int32_t dict_has_uints(const char *const *keys, uint32_t count, const cbor_decoder *cursor,
                       uint32_t *values)
{
    if (count > DICT_KEYS_MAX)
        return DICT_ERR_MISSING;
    cbor_decoder map;
    const int32_t opened = open_map(cursor, &map);
    if (opened < 0)
        return opened;
    uint64_t key_lens[DICT_KEYS_MAX];
    for (uint32_t i = 0; i < count; ++i)
        key_lens[i] = std::strlen(keys[i]);
    // One bit per key still to be found; the walk ends as soon as none is left.
    uint32_t missing = count == DICT_KEYS_MAX ? ~0u : (1u << count) - 1;
    while (missing != 0 && !cbor_at_end(&map)) {
        const uint8_t *text = nullptr;
        uint64_t len = 0;
        if (cbor_get_tstr(&map, &text, &len) < 0)
            return DICT_ERR_TYPE;
        const uint32_t matched = keys_matching(keys, key_lens, missing, text, len);
        if (matched == 0) {
            if (cbor_skip(&map) < 0)
                return DICT_ERR_MISSING;
            continue;
        }
        uint32_t value = 0;
        if (cbor_get_uint32(&map, &value) < 0)
            return DICT_ERR_MISSING;
        for (uint32_t left = matched; left != 0; left &= left - 1)
            values[lowest_bit(left)] = value;
        missing &= ~matched;
    }
    return missing == 0 ? 0 : DICT_ERR_MISSING;
}

int32_t dict_has_uint(const char *key, const cbor_decoder *cursor, uint32_t *value)
{
    cbor_decoder at_value; // dict_has_value leaves *cursor alone and fills this copy
    if (dict_has_value(key, cursor, &at_value) < 0)
        return DICT_ERR_MISSING;
    return cbor_get_uint32(&at_value, value) < 0 ? DICT_ERR_MISSING : 0;
}

int32_t dict_has_bool(const char *key, const cbor_decoder *cursor, bool *value)
{
    cbor_decoder at_value; // dict_has_value leaves *cursor alone and fills this copy
    if (dict_has_value(key, cursor, &at_value) < 0)
        return DICT_ERR_MISSING;
    return cbor_get_bool(&at_value, value) < 0 ? DICT_ERR_MISSING : 0;
}

int32_t dict_has_str(const char *key, const cbor_decoder *cursor, char *dst, uint64_t capacity)
{
    cbor_decoder at_value; // dict_has_value leaves *cursor alone and fills this copy
    if (dict_has_value(key, cursor, &at_value) < 0)
        return DICT_ERR_MISSING;
    const uint8_t *text = nullptr;
    uint64_t len = 0;
    if (cbor_get_tstr(&at_value, &text, &len) < 0)
        return DICT_ERR_TYPE;
    // The text comes from the device: refuse it whole rather than overrun or cut it.
    if (len > capacity || len > static_cast<uint64_t>(INT32_MAX))
        return DICT_ERR_MISSING;
    if (len > 0)
        std::memcpy(dst, text, static_cast<size_t>(len));
    return static_cast<int32_t>(len);
}

int32_t dict_has_32array(const char *key, const cbor_decoder *cursor, uint32_t *dst,
                         uint64_t capacity)
{
    cbor_decoder at_value; // dict_has_value leaves *cursor alone and fills this copy
    if (dict_has_value(key, cursor, &at_value) < 0)
        return DICT_ERR_MISSING;
    cbor_decoder array;
    if (cbor_enter_array(&at_value, &array) < 0)
        return DICT_ERR_MISSING;
    uint64_t stored = 0;
    while (!cbor_at_end(&array)) {
        if (stored == capacity)
            return DICT_ERR_MISSING;
        uint32_t element = 0;
        if (cbor_get_uint32(&array, &element) < 0)
            return DICT_ERR_MISSING;
        dst[stored++] = element;
    }
    return 0;
}

void decode_cbor(const cbor_decoder *cursor)
{
    cbor_decoder walk = *cursor;
    walk_all(&walk);
}

void decode_cbor_print(const uint8_t *buf, uint64_t len)
{
    cbor_decoder walk;
    cbor_decoder_init(&walk, buf, len);
    walk_all(&walk);
}

int32_t decode_cbor_item(cbor_decoder *cursor, uint32_t depth)
{
    if (depth > WALK_DEPTH_LIMIT)
        return -2;
    const int32_t type = cbor_get_type(cursor);
    switch (type) {
    case CBOR_TYPE_UINT:
    case CBOR_TYPE_NINT:
    case CBOR_TYPE_BSTR:
    case CBOR_TYPE_TSTR:
        return walk_scalar(cursor, type);
    case CBOR_TYPE_ARRAY:
    case CBOR_TYPE_MAP: {
        cbor_decoder sub;
        const int32_t opened =
            type == CBOR_TYPE_ARRAY ? cbor_enter_array(cursor, &sub) : cbor_enter_map(cursor, &sub);
        if (opened < 0)
            return -1;
        if (type == CBOR_TYPE_ARRAY)
            walk_items(&sub, depth + 1);
        else
            walk_pairs(&sub, depth + 1);
        cbor_leave_container(cursor, &sub);
        return 1;
    }
    case CBOR_TYPE_TAG:
        return walk_tag(cursor);
    case CBOR_TYPE_SIMPLE:
        return walk_simple(cursor);
    default: // end of the cursor
        return -1;
    }
}
