// Keyed lookups in device replies, and a walk over CBOR items.
#pragma once

#include "cbor.h"

#include <cstdint>

// Failure codes of the lookups. Callers and tests rely on the numbers; keep them.
// No such key, or the map or the value could not be read.
constexpr int32_t DICT_ERR_MISSING = -1;
// Not a map, a key that is not text, or (dict_has_str) a value that is not text.
constexpr int32_t DICT_ERR_TYPE = -91;

constexpr uint32_t DICT_KEYS_MAX = 32; // keys one dict_has_uints call can look for

// Every lookup reads a copy of the caller's cursor, which stands at a map (in a reply: just
// after the status), and leaves `cursor` itself alone.

// Finds `key` in the map at `cursor`; on success out->cur stands at the key's value.
// *out always receives a copy of *cursor first; `out` may equal `cursor`.
// 0, DICT_ERR_MISSING, or DICT_ERR_TYPE.
[[nodiscard]] int32_t dict_has_value(const char *key, const cbor_decoder *cursor,
                                     cbor_decoder *out);

// The unsigned 32-bit value of `key` into *value; 0, or DICT_ERR_MISSING also for another type.
[[nodiscard]] int32_t dict_has_uint(const char *key, const cbor_decoder *cursor, uint32_t *value);
// The unsigned 32-bit values of keys[0..count) into values[0..count) in one pass over the map,
// for at most DICT_KEYS_MAX keys; the first pair of a key counts. 0 when every key has such a
// value; DICT_ERR_MISSING when one has none (values[] may then be partly written); DICT_ERR_TYPE
// as dict_has_value.
[[nodiscard]] int32_t dict_has_uints(const char *const *keys, uint32_t count,
                                     const cbor_decoder *cursor, uint32_t *values);
// The boolean value of `key` into *value; 0, or DICT_ERR_MISSING also for another type.
[[nodiscard]] int32_t dict_has_bool(const char *key, const cbor_decoder *cursor, bool *value);

// Copies the text value of `key` (no terminator) into dst, which holds `capacity` bytes.
// Returns the text's length; DICT_ERR_MISSING when not found or when the text does not fit in
// `capacity`; DICT_ERR_TYPE when the value is not a text string.
[[nodiscard]] int32_t dict_has_str(const char *key, const cbor_decoder *cursor, char *dst,
                                   uint64_t capacity);

// Reads the array of unsigned 32-bit values under `key` into dst (room for `capacity`
// elements). 0 on success; DICT_ERR_MISSING on any failure, an array longer than `capacity`
// included.
[[nodiscard]] int32_t dict_has_32array(const char *key, const cbor_decoder *cursor, uint32_t *dst,
                                       uint64_t capacity);

// Walks every item at `cursor` (nesting depth up to 10) without output; the cursor is left alone.
void decode_cbor(const cbor_decoder *cursor);
// Walks every item in buf[0..len) as decode_cbor does.
void decode_cbor_print(const uint8_t *buf, uint64_t len);
// Walks one item at `cursor`, `depth` levels down, and moves past it: 1, -2 when `depth`
// passes the limit, -1 for an item the walk cannot read.
int32_t decode_cbor_item(cbor_decoder *cursor, uint32_t depth);
