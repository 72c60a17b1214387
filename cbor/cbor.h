// CBOR (RFC 8949) encoder and decoder working in caller-owned memory; never allocates.
#pragma once

#include <cstdint>

// Result codes shared by the encoder and decoder.
enum {
    CBOR_ERR_RANGE = -1,     // value does not fit / definite head required
    CBOR_ERR_TYPE = -2,      // next item has another major type
    CBOR_ERR_END = -3,       // end of data, or no room left in the encoder
    CBOR_ERR_NESTING = -4,   // nesting limit reached while skipping
    CBOR_ERR_NOT_FOUND = -5, // key not found / not a decimal fraction
};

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

struct cbor_encoder {
    uint8_t *cur;
    uint8_t *end;
    uint64_t len; // bytes the encoding needs, counted even when they did not fit
};

void cbor_encoder_init(cbor_encoder *enc, uint8_t *buf, uint64_t size);
uint64_t cbor_encoded_len(const cbor_encoder *enc);

int32_t cbor_fmt_uint(cbor_encoder *enc, uint64_t v);
int32_t cbor_fmt_int(cbor_encoder *enc, int64_t v);
int32_t cbor_fmt_tag(cbor_encoder *enc, uint64_t tag);
int32_t cbor_fmt_bstr(cbor_encoder *enc, uint64_t len);
int32_t cbor_fmt_tstr(cbor_encoder *enc, uint64_t len);
int32_t cbor_fmt_array(cbor_encoder *enc, uint64_t items);
int32_t cbor_fmt_map(cbor_encoder *enc, uint64_t pairs);
int32_t cbor_fmt_bool(cbor_encoder *enc, bool b);
int32_t cbor_fmt_null(cbor_encoder *enc);
int32_t cbor_fmt_array_indefinite(cbor_encoder *enc);
int32_t cbor_fmt_map_indefinite(cbor_encoder *enc);
int32_t cbor_fmt_end_indefinite(cbor_encoder *enc);
int32_t cbor_put_tstr(cbor_encoder *enc, const char *text);
int32_t cbor_put_tstrn(cbor_encoder *enc, const char *text, uint64_t len);
int32_t cbor_put_bstr(cbor_encoder *enc, const uint8_t *bytes, uint64_t len);
int32_t cbor_fmt_float(cbor_encoder *enc, float x);
int32_t cbor_fmt_double(cbor_encoder *enc, double y);
int32_t cbor_fmt_decimal_frac(cbor_encoder *enc, int32_t e, int32_t m);

// ---- Decoder ----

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

void cbor_decoder_init(cbor_decoder *dec, const uint8_t *buf, uint64_t len);
bool cbor_at_end(const cbor_decoder *dec);
int32_t cbor_get_type(const cbor_decoder *dec);

int32_t cbor_get_uint8(cbor_decoder *dec, uint8_t *out);
int32_t cbor_get_uint16(cbor_decoder *dec, uint16_t *out);
int32_t cbor_get_uint32(cbor_decoder *dec, uint32_t *out);
int32_t cbor_get_int8(cbor_decoder *dec, int8_t *out);
int32_t cbor_get_int16(cbor_decoder *dec, int16_t *out);
int32_t cbor_get_int32(cbor_decoder *dec, int32_t *out);

int32_t cbor_get_tag(cbor_decoder *dec, uint32_t *tag);
int32_t cbor_get_decimal_frac(cbor_decoder *dec, int32_t *e, int32_t *m);

// `sub` may be the very record `dec` points to (entering in place).
int32_t cbor_enter_array(const cbor_decoder *dec, cbor_decoder *sub);
int32_t cbor_enter_map(const cbor_decoder *dec, cbor_decoder *sub);
void cbor_leave_container(cbor_decoder *dec, const cbor_decoder *sub);

int32_t cbor_get_bstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len);
int32_t cbor_get_tstr(cbor_decoder *dec, const uint8_t **buf, uint64_t *len);

int32_t cbor_get_null(cbor_decoder *dec);
int32_t cbor_get_bool(cbor_decoder *dec, bool *b);

int32_t cbor_skip(cbor_decoder *dec);
int32_t cbor_get_subcbor(cbor_decoder *dec, const uint8_t **start, uint64_t *len);
int32_t cbor_skip_simple(cbor_decoder *dec);

int32_t cbor_get_key_tstr(const cbor_decoder *dec, const char *key, cbor_decoder *value);
