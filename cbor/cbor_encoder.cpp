// CBOR encoder: writes shortest-form heads into a caller-owned buffer and keeps a running count
// of the bytes the encoding needs, whether or not they fit.
#include "cbor.h"

#include <cstring>

namespace
{

// Number of argument bytes that follow the initial byte for argument v.
unsigned argument_bytes(uint64_t v)
{
    if (v <= 23)
        return 0;
    if (v >= 0x100000000ull)
        return 8;
    if (v > 0xFFFF)
        return 4;
    if (v >= 0x100)
        return 2;
    return 1;
}

uint8_t initial_byte(uint8_t major, uint64_t v, unsigned n)
{
    uint8_t low;
    switch (n) {
    case 0:
        low = static_cast<uint8_t>(v);
        break;
    case 1:
        low = 24;
        break;
    case 2:
        low = 25;
        break;
    case 4:
        low = 26;
        break;
    default:
        low = 27;
        break;
    }
    return static_cast<uint8_t>(major << 5 | low);
}

bool has_room(const cbor_encoder *enc, uint64_t need)
{
    return static_cast<uint64_t>(enc->end - enc->cur) >= need;
}

// Writes the n low-order bytes of v, most significant first.
void put_be(cbor_encoder *enc, uint64_t v, unsigned n)
{
    for (unsigned i = n; i > 0; --i)
        *enc->cur++ = static_cast<uint8_t>(v >> (8 * (i - 1)));
}

int32_t fmt_head(cbor_encoder *enc, uint8_t major, uint64_t v)
{
    const unsigned n = argument_bytes(v);
    enc->len += n + 1;
    if (!has_room(enc, n + 1))
        return CBOR_ERR_END;
    *enc->cur++ = initial_byte(major, v, n);
    put_be(enc, v, n);
    return static_cast<int32_t>(n + 1);
}

int32_t fmt_byte(cbor_encoder *enc, uint8_t byte)
{
    enc->len += 1;
    if (enc->cur == enc->end)
        return CBOR_ERR_END;
    *enc->cur++ = byte;
    return 1;
}

int32_t put_string(cbor_encoder *enc, uint8_t major, const void *bytes, uint64_t len)
{
    const unsigned n = argument_bytes(len);
    enc->len += n + 1;
    enc->len += len;
    if (!has_room(enc, n + 1))
        return CBOR_ERR_END;
    *enc->cur++ = initial_byte(major, len, n);
    put_be(enc, len, n);
    if (!has_room(enc, len))
        return CBOR_ERR_END;
    if (len > 0)
        std::memcpy(enc->cur, bytes, static_cast<size_t>(len));
    enc->cur += len;
    return 0;
}

int32_t put_fixed(cbor_encoder *enc, uint8_t initial, uint64_t bits, unsigned n)
{
    enc->len += n + 1;
    if (!has_room(enc, n + 1))
        return CBOR_ERR_END;
    *enc->cur++ = initial;
    put_be(enc, bits, n);
    return static_cast<int32_t>(n + 1);
}

// Works on the bit pattern so that a signalling NaN never passes through a float register.
// A value goes out in half precision only when that form holds it exactly: a NaN whose payload
// lies in the low 13 bits would otherwise turn into an infinity, so it keeps single precision.
int32_t put_float_bits(cbor_encoder *enc, uint32_t b)
{
    const uint32_t exponent = (b >> 23) & 0xFF;
    const bool low_bits_clear = (b & 0x1FFF) == 0;
    const bool zero = (b & 0x7FFFFFFF) == 0;
    const bool half_normal = exponent >= 113 && exponent <= 142 && low_bits_clear;
    const bool inf_or_nan = exponent == 255 && low_bits_clear;
    if (!(zero || half_normal || inf_or_nan))
        return put_fixed(enc, 0xFA, b, 4);

    uint32_t half_exponent = 0;
    if (exponent == 255)
        half_exponent = 31;
    else if (!zero)
        half_exponent = exponent - 112;
    const uint32_t half = ((b >> 31) << 15) | (half_exponent << 10) | ((b >> 13) & 0x3FF);
    return put_fixed(enc, 0xF9, half, 2);
}

} // namespace

void cbor_encoder_init(cbor_encoder *enc, uint8_t *buf, uint64_t size)
{
    enc->cur = buf;
    enc->end = buf + size;
    enc->len = 0;
}

uint64_t cbor_encoded_len(const cbor_encoder *enc)
{
    return enc->len;
}

int32_t cbor_fmt_uint(cbor_encoder *enc, uint64_t v)
{
    return fmt_head(enc, CBOR_TYPE_UINT, v);
}

int32_t cbor_fmt_int(cbor_encoder *enc, int64_t v)
{
    if (v >= 0)
        return fmt_head(enc, CBOR_TYPE_UINT, static_cast<uint64_t>(v));
    // -1 - v without overflow: the bitwise complement.
    return fmt_head(enc, CBOR_TYPE_NINT, ~static_cast<uint64_t>(v));
}

int32_t cbor_fmt_tag(cbor_encoder *enc, uint64_t tag)
{
    return fmt_head(enc, CBOR_TYPE_TAG, tag);
}

int32_t cbor_fmt_bstr(cbor_encoder *enc, uint64_t len)
{
    return fmt_head(enc, CBOR_TYPE_BSTR, len);
}

int32_t cbor_fmt_tstr(cbor_encoder *enc, uint64_t len)
{
    return fmt_head(enc, CBOR_TYPE_TSTR, len);
}

int32_t cbor_fmt_array(cbor_encoder *enc, uint64_t items)
{
    return fmt_head(enc, CBOR_TYPE_ARRAY, items);
}

int32_t cbor_fmt_map(cbor_encoder *enc, uint64_t pairs)
{
    return fmt_head(enc, CBOR_TYPE_MAP, pairs);
}

int32_t cbor_fmt_bool(cbor_encoder *enc, bool b)
{
    return fmt_byte(enc, b ? 0xF5 : 0xF4);
}

int32_t cbor_fmt_null(cbor_encoder *enc)
{
    return fmt_byte(enc, 0xF6);
}

int32_t cbor_fmt_array_indefinite(cbor_encoder *enc)
{
    return fmt_byte(enc, 0x9F);
}

int32_t cbor_fmt_map_indefinite(cbor_encoder *enc)
{
    return fmt_byte(enc, 0xBF);
}

int32_t cbor_fmt_end_indefinite(cbor_encoder *enc)
{
    return fmt_byte(enc, 0xFF);
}

int32_t cbor_put_tstr(cbor_encoder *enc, const char *text)
{
    return put_string(enc, CBOR_TYPE_TSTR, text, std::strlen(text));
}

int32_t cbor_put_tstrn(cbor_encoder *enc, const char *text, uint64_t len)
{
    return put_string(enc, CBOR_TYPE_TSTR, text, len);
}

int32_t cbor_put_bstr(cbor_encoder *enc, const uint8_t *bytes, uint64_t len)
{
    return put_string(enc, CBOR_TYPE_BSTR, bytes, len);
}

int32_t cbor_fmt_float(cbor_encoder *enc, float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return put_float_bits(enc, b);
}

// A double that is exactly a normal single (or a zero, infinity or NaN whose payload survives)
// goes out through the single-precision rules; everything else takes the 9-byte form.
int32_t cbor_fmt_double(cbor_encoder *enc, double y)
{
    uint64_t d;
    std::memcpy(&d, &y, sizeof d);
    const uint64_t exponent = (d >> 52) & 0x7FF;
    const bool low_bits_clear = (d & 0x1FFFFFFFull) == 0;
    const bool zero = (d & 0x7FFFFFFFFFFFFFFFull) == 0;
    const bool single_normal = exponent >= 897 && exponent <= 1150 && low_bits_clear;
    const bool inf_or_nan = exponent == 2047 && low_bits_clear;
    if (!(zero || single_normal || inf_or_nan))
        return put_fixed(enc, 0xFB, d, 8);

    uint32_t single_exponent = 0;
    if (exponent == 2047)
        single_exponent = 255;
    else if (!zero)
        single_exponent = static_cast<uint32_t>(exponent - 896);
    const uint32_t b = static_cast<uint32_t>((d >> 63) << 31) | (single_exponent << 23) |
                       static_cast<uint32_t>((d >> 29) & 0x7FFFFF);
    return put_float_bits(enc, b);
}

// Written whole or not at all: a partly written fraction would leave a tag that encloses
// something else. The count covers the whole item either way.
int32_t cbor_fmt_decimal_frac(cbor_encoder *enc, int32_t e, int32_t m)
{
    const auto int_size = [](int32_t v) {
        const uint64_t arg =
            v < 0 ? ~static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
        return argument_bytes(arg) + 1;
    };
    const uint64_t total = 2 + int_size(e) + int_size(m);
    if (!has_room(enc, total)) {
        enc->len += total;
        return CBOR_ERR_END;
    }
    *enc->cur++ = 0xC4;
    *enc->cur++ = 0x82;
    enc->len += 2;
    const int32_t e_size = cbor_fmt_int(enc, e);
    const int32_t m_size = cbor_fmt_int(enc, m);
    return 2 + e_size + m_size;
}
