// Keyed lookups in device replies, and a walk over CBOR items.
#pragma once

#include "cbor.h"

#include <cstdint>

// Failure codes of the lookups. Callers and tests rely on the numbers; keep them.
constexpr int32_t DICT_ERR_MISSING = -1; // no such key, or the map or value could not be read
constexpr int32_t DICT_ERR_TYPE = -91;   // not a map, a key that is not text, a text of another type

// Every lookup reads a copy of the caller's cursor, which stands at a map (in a reply: just
// after the status), and leaves `cursor` itself alone.

// Finds `key` in the map at `cursor`; on success out->cur stands at the key's value.
// *out always receives a copy of *cursor first; `out` may equal `cursor`.
// 0, DICT_ERR_MISSING, or DICT_ERR_TYPE.
[[nodiscard]] int32_t dict_has_value(const char *key, const cbor_decoder *cursor,
                                     cbor_decoder *out);

// The unsigned 32-bit value of `key` into *value; 0, or DICT_ERR_MISSING also for another type.
[[nodiscard]] int32_t dict_has_uint(const char *key, const cbor_decoder *cursor, uint32_t *value);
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
