// Keyed lookups in device replies, and a walk over CBOR items.
#pragma once

#include "cbor.h"

#include <cstdint>

enum {
    DICT_ERR_TYPE = -91, // not a map, a key that is not a text string, or a value of another type
};

// Finds `key` in the map at `cursor`; on success out->cur stands at the key's value.
// *out always receives a copy of *cursor first; `out` may equal `cursor`.
int32_t dict_has_value(const char *key, const cbor_decoder *cursor, cbor_decoder *out);

int32_t dict_has_uint(const char *key, const cbor_decoder *cursor, uint32_t *value);
int32_t dict_has_bool(const char *key, const cbor_decoder *cursor, bool *value);

// Copies the text value of `key` (no terminator) into dst, which holds `capacity` bytes.
// Returns the text's length; -1 when not found or when the text does not fit in `capacity`;
// -91 when the value is not a text string.
int32_t dict_has_str(const char *key, const cbor_decoder *cursor, char *dst, uint64_t capacity);

// Reads the array of unsigned 32-bit values under `key` into dst (room for `capacity`
// elements). 0 on success; -1 on any failure, an array longer than `capacity` included.
int32_t dict_has_32array(const char *key, const cbor_decoder *cursor, uint32_t *dst,
                         uint64_t capacity);

// Walks every item (nesting depth up to 10) without output; results reach no caller.
void decode_cbor(const cbor_decoder *cursor);
void decode_cbor_print(const uint8_t *buf, uint64_t len);
int32_t decode_cbor_item(cbor_decoder *cursor, uint32_t depth);
