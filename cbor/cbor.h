// CBOR (RFC 8949) encoder and decoder working in caller-owned memory; never allocates.
#pragma once

#include <cstdint>

// Failure codes shared by the encoder and decoder: every int32_t result below is negative on
// failure and one of these. Callers and tests rely on the numbers; keep them.
constexpr int32_t CBOR_ERR_RANGE = -1;     // value does not fit / definite head required
constexpr int32_t CBOR_ERR_TYPE = -2;      // next item has another major type
constexpr int32_t CBOR_ERR_END = -3;       // end of data, or no room left in the encoder
constexpr int32_t CBOR_ERR_NESTING = -4;   // nesting limit reached while skipping
constexpr int32_t CBOR_ERR_NOT_FOUND = -5; // key not found / not a decimal fraction

// Major types, as cbor_get_type returns them.
enum {
    CBOR_TYPE_UINT = 0,
    CBOR_TYPE_NINT = 1,
    CBOR_TYPE_BSTR = 2,
    CBOR_TYPE_TSTR = 3,
    CBOR_TYPE_ARRAY = 4,
    CBOR_TYPE_MAP = 5,
    CBOR_TYPE_TAG = 6,
    CBOR_TYPE_SIMPLE = 7,
};

// ---- Encoder ----
// Each writer returns the bytes it wrote (the string writers 0) or CBOR_ERR_END when the item
// did not fit; the count in cbor_encoded_len grows either way, so a caller may write a whole
// message and check once at the end.

// The encoder writes into buf[0..size), which the caller owns and keeps alive.
struct cbor_encoder {
    uint8_t *cur;
    uint8_t *end;
    uint64_t len; // bytes the encoding needs, counted even when they did not fit
};

// Starts an empty encoding into the caller's buf of `size` bytes.
void cbor_encoder_init(cbor_encoder *enc, uint8_t *buf, uint64_t size);
// Bytes the whole encoding needs so far; more than the buffer's size means it was cut short.
uint64_t cbor_encoded_len(const cbor_encoder *enc);

// Unsigned integer in its shortest head; bytes written or CBOR_ERR_END.
int32_t cbor_fmt_uint(cbor_encoder *enc, uint64_t v);
// Signed integer, major type 0 or 1 by sign; bytes written or CBOR_ERR_END.
int32_t cbor_fmt_int(cbor_encoder *enc, int64_t v);
// Tag head; the tagged item is the next one written. Bytes written or CBOR_ERR_END.
int32_t cbor_fmt_tag(cbor_encoder *enc, uint64_t tag);
// Byte string head only; the caller writes the `len` bytes. Bytes written or CBOR_ERR_END.
int32_t cbor_fmt_bstr(cbor_encoder *enc, uint64_t len);
// Text string head only; the caller writes the `len` bytes. Bytes written or CBOR_ERR_END.
int32_t cbor_fmt_tstr(cbor_encoder *enc, uint64_t len);
// Head of an array of `items` items; bytes written or CBOR_ERR_END.
int32_t cbor_fmt_array(cbor_encoder *enc, uint64_t items);
// Head of a map of `pairs` key/value pairs; bytes written or CBOR_ERR_END.
int32_t cbor_fmt_map(cbor_encoder *enc, uint64_t pairs);
// true or false; 1 or CBOR_ERR_END.
int32_t cbor_fmt_bool(cbor_encoder *enc, bool b);
// null; 1 or CBOR_ERR_END.
int32_t cbor_fmt_null(cbor_encoder *enc);
// Opens an indefinite-length array, closed by cbor_fmt_end_indefinite; 1 or CBOR_ERR_END.
int32_t cbor_fmt_array_indefinite(cbor_encoder *enc);
// Opens an indefinite-length map, closed by cbor_fmt_end_indefinite; 1 or CBOR_ERR_END.
int32_t cbor_fmt_map_indefinite(cbor_encoder *enc);
// The break that closes an indefinite-length container; 1 or CBOR_ERR_END.
int32_t cbor_fmt_end_indefinite(cbor_encoder *enc);
// Whole text string from a NUL-terminated text (terminator not written); 0 or CBOR_ERR_END.
int32_t cbor_put_tstr(cbor_encoder *enc, const char *text);
// Whole text string of `len` bytes; 0 or CBOR_ERR_END.
int32_t cbor_put_tstrn(cbor_encoder *enc, const char *text, uint64_t len);
// Whole byte string of `len` bytes; 0 or CBOR_ERR_END.
int32_t cbor_put_bstr(cbor_encoder *enc, const uint8_t *bytes, uint64_t len);
// Float in half precision when that holds it exactly, else single; bytes or CBOR_ERR_END.
int32_t cbor_fmt_float(cbor_encoder *enc, float x);
// Double in the shortest of half, single and double that holds it; bytes or CBOR_ERR_END.
int32_t cbor_fmt_double(cbor_encoder *enc, double y);
// Decimal fraction (tag 4, [e, m]), written whole or not at all; bytes or CBOR_ERR_END.
int32_t cbor_fmt_decimal_frac(cbor_encoder *enc, int32_t e, int32_t m);

// ---- Decoder ----
// Every reader moves the cursor past the item only on success and returns a CBOR_ERR_* code
// otherwise. Texts and sub-encodings it hands out point into the caller's buffer (borrowed).

// Kinds of cursor, in cbor_decoder::flags.
enum {
    CBOR_FLAG_CONTAINER = 1,
    CBOR_FLAG_INDEFINITE = 2,
};

// A plain value: copies are independent cursors over the same buffer.
struct cbor_decoder {
    const uint8_t *cur;
    const uint8_t *end;
    uint32_t remaining; // items left in a definite container (keys and values count apart)
    uint8_t flags;      // 0 top level, 1 definite container, 3 indefinite container
};

// A top-level cursor over buf[0..len), which the caller owns and keeps alive while it is read.
void cbor_decoder_init(cbor_decoder *dec, const uint8_t *buf, uint64_t len);
// true when no item is left: end of buffer, of a definite container's count, or at a break.
[[nodiscard]] bool cbor_at_end(const cbor_decoder *dec);
// Major type (CBOR_TYPE_*) of the next item without reading it, or CBOR_ERR_END.
[[nodiscard]] int32_t cbor_get_type(const cbor_decoder *dec);

// Unsigned integers within the type's range: the head's length (> 0), or a failure code with
// *out set to 0.
[[nodiscard]] int32_t cbor_get_uint8(cbor_decoder *dec, uint8_t *out);
[[nodiscard]] int32_t cbor_get_uint16(cbor_decoder *dec, uint16_t *out);
[[nodiscard]] int32_t cbor_get_uint32(cbor_decoder *dec, uint32_t *out);
// Signed integers (major type 0 or 1) within the type's range: the head's length (> 0), or a
// failure code with *out untouched.
[[nodiscard]] int32_t cbor_get_int8(cbor_decoder *dec, int8_t *out);
[[nodiscard]] int32_t cbor_get_int16(cbor_decoder *dec, int16_t *out);
[[nodiscard]] int32_t cbor_get_int32(cbor_decoder *dec, int32_t *out);

// Tag number up to 32 bits; the cursor then stands at the tagged item. 0 or a failure code.
[[nodiscard]] int32_t cbor_get_tag(cbor_decoder *dec, uint32_t *tag);
// Decimal fraction (tag 4 on [e, m, ...]): 0, CBOR_ERR_NOT_FOUND when the item is not one,
// or the failure of its elements.
[[nodiscard]] int32_t cbor_get_decimal_frac(cbor_decoder *dec, int32_t *e, int32_t *m);

// Opens the array at `dec` as cursor `sub` (written only on success); `sub` may be the very
// record `dec` points to (entering in place). 0 or a failure code.
[[nodiscard]] int32_t cbor_enter_array(const cbor_decoder *dec, cbor_decoder *sub);
// Opens the map at `dec` as cursor `sub`, as cbor_enter_array does. 0 or a failure code.
[[nodiscard]] int32_t cbor_enter_map(const cbor_decoder *dec, cbor_decoder *sub);
// Moves `dec` past the container that `sub` read, wherever `sub` stopped inside it.
void cbor_leave_container(cbor_decoder *dec, const cbor_decoder *sub);

// Byte string: *buf (borrowed) and *len describe its payload. 0 or a failure code.
[[nodiscard]] int32_t cbor_get_bstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len);
// Text string, not terminated: *buf (borrowed) and *len. 0 or a failure code.
[[nodiscard]] int32_t cbor_get_tstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len);

// null: 0, or CBOR_ERR_TYPE / CBOR_ERR_END.
[[nodiscard]] int32_t cbor_get_null(cbor_decoder *dec);
// true or false into *b: 0, or CBOR_ERR_TYPE / CBOR_ERR_END.
[[nodiscard]] int32_t cbor_get_bool(cbor_decoder *dec, bool *b);

// Passes one whole item, nested up to 10 levels deep. 0 or a failure code.
[[nodiscard]] int32_t cbor_skip(cbor_decoder *dec);
// Passes one whole item as cbor_skip does; *start (borrowed) and *len cover the bytes passed,
// even on failure. 0 or a failure code.
[[nodiscard]] int32_t cbor_get_subcbor(cbor_decoder *dec, const uint8_t **start, uint64_t *len);
// Passes one head of any type and no payload (a simple value, a number): its length or a code.
[[nodiscard]] int32_t cbor_skip_simple(cbor_decoder *dec);

// In an entered map `dec`, finds the text key `key`; *value then stands at its value. 0,
// CBOR_ERR_NOT_FOUND, or the code of a pair that could not be read.
[[nodiscard]] int32_t cbor_get_key_tstr(const cbor_decoder *dec, const char *key,
                                        cbor_decoder *value);
