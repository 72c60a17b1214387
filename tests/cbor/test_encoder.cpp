// Encoder: byte forms, results, and the running count on buffers that are too small.
#include "cbor/cbor.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{

using Write = std::function<int32_t(cbor_encoder *)>;

// A row's result depends on the kind of call: the cbor_fmt_ calls in these tables return the
// number of bytes they wrote, while the cbor_put_ calls return 0 on success, so a string row
// expects 0 although bytes do come out.
struct WriteCase {
    const char *name;
    Write write;
    const char *hex;
    int32_t result; // on a buffer with plenty of room
};

// Values given by bit pattern, for NaN payloads and subnormals.
Write float_bits(uint32_t b)
{
    // The value is captured by copy because the returned function runs later, from a table, when
    // the parameter is gone. Copying the bits with memcpy lets a row choose the exact mantissa of
    // a NaN, which an ordinary literal cannot do.
    return [b](cbor_encoder *e) {
        float f;
        std::memcpy(&f, &b, sizeof f);
        return cbor_fmt_float(e, f);
    };
}

Write double_bits(uint64_t b)
{
    return [b](cbor_encoder *e) {
        double d;
        std::memcpy(&d, &b, sizeof d);
        return cbor_fmt_double(e, d);
    };
}

Write uint_of(uint64_t v)
{
    // Captured by value for the same reason as in the helpers above; a reference to the parameter
    // would dangle by the time the row runs.
    return [v](cbor_encoder *e) { return cbor_fmt_uint(e, v); };
}
Write int_of(int64_t v)
{
    return [v](cbor_encoder *e) { return cbor_fmt_int(e, v); };
}
Write float_of(float v)
{
    return [v](cbor_encoder *e) { return cbor_fmt_float(e, v); };
}
Write double_of(double v)
{
    return [v](cbor_encoder *e) { return cbor_fmt_double(e, v); };
}

// Writes one item into a roomy buffer and checks bytes, result and count.
void expect_writes(const WriteCase &c)
{
    SCOPED_TRACE(c.name);
    uint8_t buf[64];
    // The fill makes the last check of this function possible: the byte just after the output must
    // still be 0xEE. The longest row gives 26 bytes, so reading buf[written] stays inside the 64;
    // a longer row needs a larger buffer.
    std::memset(buf, 0xEE, sizeof buf);
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf, sizeof buf);
    EXPECT_EQ(c.write(&enc), c.result);
    // How far cur has moved is what was really stored, while cbor_encoded_len is what the items
    // need. The two agree only because everything fits here; CountsWhatDoesNotFit covers the cases
    // where they part.
    const size_t written = static_cast<size_t>(enc.cur - buf);
    EXPECT_EQ(hex_text(buf, written), hex_norm(c.hex));
    EXPECT_EQ(cbor_encoded_len(&enc), written);
    EXPECT_EQ(buf[written], 0xEE);
}

TEST(CborEncoder, HeadsTakeTheShortestForm)
{
    // The integer rows sit on both sides of each change of width: up to 23 the value lives in the
    // first byte, then it takes 1, 2, 4 or 8 bytes after it. The other kinds share that scheme and
    // differ in the top three bits: a byte string head for 300 is 0x40 + 25 = 59, then 01 2c. The
    // string, array and map calls write the head alone, so no contents follow.
    const WriteCase cases[] = {
        {"uint 0", uint_of(0), "00", 1},
        {"uint 23", uint_of(23), "17", 1},
        {"uint 24", uint_of(24), "18 18", 2},
        {"uint 255", uint_of(255), "18 ff", 2},
        {"uint 256", uint_of(256), "19 01 00", 3},
        {"uint 65535", uint_of(65535), "19 ff ff", 3},
        {"uint 65536", uint_of(65536), "1a 00 01 00 00", 5},
        {"uint 2^32-1", uint_of(4294967295u), "1a ff ff ff ff", 5},
        {"uint 2^32", uint_of(4294967296u), "1b 00 00 00 01 00 00 00 00", 9},
        {"uint max", uint_of(UINT64_MAX), "1b ff ff ff ff ff ff ff ff", 9},
        {"tag 4", [](cbor_encoder *e) { return cbor_fmt_tag(e, 4); }, "c4", 1},
        {"tag 32", [](cbor_encoder *e) { return cbor_fmt_tag(e, 32); }, "d8 20", 2},
        {"bstr head 300", [](cbor_encoder *e) { return cbor_fmt_bstr(e, 300); }, "59 01 2c", 3},
        {"tstr head 5", [](cbor_encoder *e) { return cbor_fmt_tstr(e, 5); }, "65", 1},
        {"array 25", [](cbor_encoder *e) { return cbor_fmt_array(e, 25); }, "98 19", 2},
        {"map 1", [](cbor_encoder *e) { return cbor_fmt_map(e, 1); }, "a1", 1},
        {"map 70000", [](cbor_encoder *e) { return cbor_fmt_map(e, 70000); }, "ba 00 01 11 70", 5},
        {"false", [](cbor_encoder *e) { return cbor_fmt_bool(e, false); }, "f4", 1},
        {"true", [](cbor_encoder *e) { return cbor_fmt_bool(e, true); }, "f5", 1},
        {"null", [](cbor_encoder *e) { return cbor_fmt_null(e); }, "f6", 1},
        {"array start", [](cbor_encoder *e) { return cbor_fmt_array_indefinite(e); }, "9f", 1},
        {"map start", [](cbor_encoder *e) { return cbor_fmt_map_indefinite(e); }, "bf", 1},
        {"break", [](cbor_encoder *e) { return cbor_fmt_end_indefinite(e); }, "ff", 1},
    };
    for (const auto &c : cases)
        expect_writes(c);
}

TEST(CborEncoder, NegativeIntegersCarryTheComplement)
{
    // A negative n is stored as -1 - n, so the width steps lie one further out than for positive
    // numbers: -25 becomes 24 and gives 38 18, and -256 becomes 255 and still fits one byte,
    // whereas 256 needs two. The smallest int64 becomes 2^63 - 1; negating it instead would
    // overflow.
    const WriteCase cases[] = {
        {"0", int_of(0), "00", 1},
        {"1000", int_of(1000), "19 03 e8", 3},
        {"-1", int_of(-1), "20", 1},
        {"-24", int_of(-24), "37", 1},
        {"-25", int_of(-25), "38 18", 2},
        {"-256", int_of(-256), "38 ff", 2},
        {"-257", int_of(-257), "39 01 00", 3},
        {"-65536", int_of(-65536), "39 ff ff", 3},
        {"-65537", int_of(-65537), "3a 00 01 00 00", 5},
        {"-2^32", int_of(-4294967296), "3a ff ff ff ff", 5},
        {"-2^32-1", int_of(-4294967297), "3b 00 00 00 01 00 00 00 00", 9},
        {"int64 min", int_of(INT64_MIN), "3b 7f ff ff ff ff ff ff ff", 9},
        {"int64 max", int_of(INT64_MAX), "1b 7f ff ff ff ff ff ff ff", 9},
    };
    for (const auto &c : cases)
        expect_writes(c);
}

TEST(CborEncoder, FloatsTakeHalfPrecisionOnlyWhenExact)
{
    const float inf = std::numeric_limits<float>::infinity();
    // A half has 10 mantissa bits against 23 in a single, so the low 13 must be zero for the short
    // form. 65520 needs an 11th bit and 1 + 2^-11 sets bit 12, so both stay at five bytes. A half
    // could hold 2^-15 as a subnormal, but the encoder shortens only to normal halves, and that
    // row pins this down. Zeros keep their sign.
    const WriteCase cases[] = {
        {"0.0", float_of(0.0f), "f9 00 00", 3},
        {"-0.0", float_of(-0.0f), "f9 80 00", 3},
        {"1.0", float_of(1.0f), "f9 3c 00", 3},
        {"1.5", float_of(1.5f), "f9 3e 00", 3},
        {"65504", float_of(65504.0f), "f9 7b ff", 3},
        {"2^-14 (smallest normal half)", float_of(std::ldexp(1.0f, -14)), "f9 04 00", 3},
        {"2^-15 (half subnormal)", float_of(std::ldexp(1.0f, -15)), "fa 38 00 00 00", 5},
        {"65536 (half overflow)", float_of(65536.0f), "fa 47 80 00 00", 5},
        {"65520 (needs 11 mantissa bits)", float_of(65520.0f), "fa 47 7f f0 00", 5},
        {"0.1", float_of(0.1f), "fa 3d cc cc cd", 5},
        {"1 + 2^-11 (low 13 bits set)", float_of(1.0f + std::ldexp(1.0f, -11)), "fa 3f 80 10 00",
         5},
        {"single subnormal", float_bits(0x00000001), "fa 00 00 00 01", 5},
        {"infinity", float_of(inf), "f9 7c 00", 3},
        {"-infinity", float_of(-inf), "f9 fc 00", 3},
        {"quiet NaN", float_bits(0x7FC00000), "f9 7e 00", 3},
        {"NaN payload in bits 13-22", float_bits(0x7F802000), "f9 7c 01", 3},
        // Truncating this payload to half precision would turn the NaN into an infinity.
        {"NaN payload in low bits", float_bits(0x7F800001), "fa 7f 80 00 01", 5},
    };
    for (const auto &c : cases)
        expect_writes(c);
}

TEST(CborEncoder, DoublesNarrowWhenExactlyASingle)
{
    // Narrowing goes on past single to half where that is exact too, so 1.0 takes three bytes and
    // not five. A single keeps 23 mantissa bits: 1 + 2^-23 narrows, 1 + 2^-24 does not. 2^-127
    // would be exact as a subnormal single, yet it stays a double, the same rule as for halves. A
    // NaN is narrowed only if no payload bit is lost.
    const WriteCase cases[] = {
        {"1.0", double_of(1.0), "f9 3c 00", 3},
        {"-0.0", double_of(-0.0), "f9 80 00", 3},
        {"100000", double_of(100000.0), "fa 47 c3 50 00", 5},
        {"0.1", double_of(0.1), "fb 3f b9 99 99 99 99 99 9a", 9},
        {"1e300", double_of(1.0e300), "fb 7e 37 e4 3c 88 00 75 9c", 9},
        {"2^-126 (smallest normal single)", double_of(std::ldexp(1.0, -126)), "fa 00 80 00 00", 5},
        {"2^-127 (single subnormal)", double_of(std::ldexp(1.0, -127)),
         "fb 38 00 00 00 00 00 00 00", 9},
        {"2^127 (largest single exponent)", double_of(std::ldexp(1.0, 127)), "fa 7f 00 00 00", 5},
        {"2^128", double_of(std::ldexp(1.0, 128)), "fb 47 f0 00 00 00 00 00 00", 9},
        {"1 + 2^-23", double_of(1.0 + std::ldexp(1.0, -23)), "fa 3f 80 00 01", 5},
        {"1 + 2^-24", double_of(1.0 + std::ldexp(1.0, -24)), "fb 3f f0 00 00 10 00 00 00", 9},
        {"infinity", double_of(std::numeric_limits<double>::infinity()), "f9 7c 00", 3},
        {"-infinity", double_of(-std::numeric_limits<double>::infinity()), "f9 fc 00", 3},
        {"quiet NaN", double_bits(0x7FF8000000000000ull), "f9 7e 00", 3},
        {"NaN payload in low bits", double_bits(0x7FF0000000000001ull),
         "fb 7f f0 00 00 00 00 00 01", 9},
    };
    for (const auto &c : cases)
        expect_writes(c);
}

TEST(CborEncoder, StringsCopyTheirBytes)
{
    const uint8_t bytes[] = {0x00, 0xFF, 0x10};
    // 24 is the first length that no longer fits in the head byte, hence 78 18 before the text.
    // The array is static so that the lambdas can name it without a capture.
    static const char text24[] = "abcdefghijklmnopqrstuvwx";
    // The decimal fraction calls return a byte count like other cbor_fmt_ calls, though they write
    // several items: c4 is tag 4, 82 an array of two, 21 the exponent -2 and 19 6a b3 the mantissa
    // 27315, six bytes that stand for 273.15. In the extremes row both numbers need five bytes, so
    // 1 + 1 + 5 + 5 = 12.
    const WriteCase cases[] = {
        {"empty text", [](cbor_encoder *e) { return cbor_put_tstr(e, ""); }, "60", 0},
        {"text", [](cbor_encoder *e) { return cbor_put_tstr(e, "reset"); }, "65 72 65 73 65 74", 0},
        {"24-byte text", [](cbor_encoder *e) { return cbor_put_tstr(e, text24); },
         "78 18 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78", 0},
        {"counted text with a zero byte",
         [](cbor_encoder *e) { return cbor_put_tstrn(e, "a\0b", 3); }, "63 61 00 62", 0},
        {"bytes", [&](cbor_encoder *e) { return cbor_put_bstr(e, bytes, 3); }, "43 00 ff 10", 0},
        {"empty bytes", [](cbor_encoder *e) { return cbor_put_bstr(e, nullptr, 0); }, "40", 0},
        {"decimal fraction", [](cbor_encoder *e) { return cbor_fmt_decimal_frac(e, -2, 27315); },
         "c4 82 21 19 6a b3", 6},
        {"decimal fraction extremes",
         [](cbor_encoder *e) { return cbor_fmt_decimal_frac(e, INT32_MIN, INT32_MAX); },
         "c4 82 3a 7f ff ff ff 1a 7f ff ff ff", 12},
    };
    for (const auto &c : cases)
        expect_writes(c);
}

// One operation on a buffer of exactly `size` bytes (a heap block, so the sanitizer sees any
// write past it).
struct TightCase {
    const char *name;
    size_t size;
    Write write;
    int32_t result;
    const char *written; // bytes from the start of the buffer to cur afterwards
    // The length that the whole item needs, counted also when the result is -3.
    uint64_t len;
};

TEST(CborEncoder, CountsWhatDoesNotFit)
{
    static const char text24[] = "abcdefghijklmnopqrstuvwx";
    // A head is stored whole or not at all, so 1000 in two bytes leaves cur at the start. A string
    // is two steps, head and then contents: with 10 bytes the head 78 18 stays, the 24 bytes of
    // text are left out entirely, and the count is still 2 + 24 = 26. Output after a -3 can thus
    // end in a head without its contents. For the decimal fraction, three bytes would hold the
    // tag, array head and exponent, yet nothing is stored.
    const TightCase cases[] = {
        {"uint 1000 in 2 bytes", 2, uint_of(1000), -3, "", 3},
        {"uint 1000 in 3 bytes", 3, uint_of(1000), 3, "19 03 e8", 3},
        {"uint 2^32 in 8 bytes", 8, uint_of(4294967296u), -3, "", 9},
        {"bool in 0 bytes", 0, [](cbor_encoder *e) { return cbor_fmt_bool(e, true); }, -3, "", 1},
        {"break in 1 byte", 1, [](cbor_encoder *e) { return cbor_fmt_end_indefinite(e); }, 1, "ff",
         1},
        {"empty text in 0 bytes", 0, [](cbor_encoder *e) { return cbor_put_tstr(e, ""); }, -3, "",
         1},
        {"empty text in 1 byte", 1, [](cbor_encoder *e) { return cbor_put_tstr(e, ""); }, 0, "60",
         1},
        {"24-byte text in 10 bytes: the head stays", 10,
         [](cbor_encoder *e) { return cbor_put_tstr(e, text24); }, -3, "78 18", 26},
        {"24-byte text in 1 byte", 1, [](cbor_encoder *e) { return cbor_put_tstr(e, text24); }, -3,
         "", 26},
        {"bytes one short", 3,
         [](cbor_encoder *e) {
             const uint8_t b[3] = {1, 2, 3};
             return cbor_put_bstr(e, b, 3);
         },
         -3, "43", 4},
        {"half float in 2 bytes", 2, float_of(1.0f), -3, "", 3},
        {"single float in 4 bytes", 4, float_of(0.1f), -3, "", 5},
        {"double in 8 bytes", 8, double_of(0.1), -3, "", 9},
        {"double as half in 3 bytes", 3, double_of(1.0), 3, "f9 3c 00", 3},
        // A decimal fraction is written whole or not at all.
        {"decimal fraction in 0 bytes", 0,
         [](cbor_encoder *e) { return cbor_fmt_decimal_frac(e, -2, 27315); }, -3, "", 6},
        {"decimal fraction in 3 bytes", 3,
         [](cbor_encoder *e) { return cbor_fmt_decimal_frac(e, -2, 27315); }, -3, "", 6},
        {"decimal fraction in 5 bytes", 5,
         [](cbor_encoder *e) { return cbor_fmt_decimal_frac(e, -2, 27315); }, -3, "", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(c.size, 0xEE);
        cbor_encoder enc;
        cbor_encoder_init(&enc, buf.data(), buf.size());
        EXPECT_EQ(c.write(&enc), c.result);
        EXPECT_EQ(hex_text(buf.data(), static_cast<size_t>(enc.cur - buf.data())),
                  hex_norm(c.written));
        EXPECT_EQ(cbor_encoded_len(&enc), c.len);
        // Looks at the room left between cur and the end of the block, where an abandoned item
        // could have left bytes that cur does not show.
        for (uint8_t *p = enc.cur; p < buf.data() + buf.size(); ++p)
            EXPECT_EQ(*p, 0xEE) << "written past cur at " << (p - buf.data());
    }
}

// The request shape every caller builds: a map, a text key, a value.
void write_reset_request(cbor_encoder *enc, int32_t results[3])
{
    // The head announces one pair, so exactly one key and one value must follow it.
    results[0] = cbor_fmt_map(enc, 1);
    results[1] = cbor_put_tstr(enc, "reset");
    results[2] = cbor_fmt_bool(enc, true);
}

TEST(CborEncoder, RequestLengthIsKnownEvenWithoutRoom)
{
    uint8_t buf[16];
    cbor_encoder enc;
    int32_t results[3];

    cbor_encoder_init(&enc, buf, sizeof buf);
    write_reset_request(&enc, results);
    EXPECT_EQ(hex_text(buf, static_cast<size_t>(enc.cur - buf)),
              hex_norm("a1 65 72 65 73 65 74 f5"));
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 1);
    EXPECT_EQ(cbor_encoded_len(&enc), 8u);

    // Starting again sets the count back to zero; otherwise it would reach 16. With no buffer at
    // all each call gives -3, yet the count still comes to 1 + 6 + 1 = 8, so a caller can measure
    // a request first and then provide the room.
    cbor_encoder_init(&enc, nullptr, 0);
    write_reset_request(&enc, results);
    EXPECT_EQ(results[0], -3);
    EXPECT_EQ(results[1], -3);
    EXPECT_EQ(results[2], -3);
    EXPECT_EQ(cbor_encoded_len(&enc), 8u);
}

TEST(CborEncoder, LaterItemsThatFitAreStillWritten)
{
    std::vector<uint8_t> buf(2, 0xEE);
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf.data(), buf.size());
    EXPECT_EQ(cbor_fmt_uint(&enc, 1000), -3);
    EXPECT_EQ(cbor_encoded_len(&enc), 3u);
    // The failed integer did not move cur, so the one-byte bool lands at buf[0]. The last result
    // alone therefore does not show that an item is missing; a count of 3 + 1 = 4 against a buffer
    // of two bytes does.
    EXPECT_EQ(cbor_fmt_bool(&enc, true), 1);
    EXPECT_EQ(buf[0], 0xF5);
    EXPECT_EQ(cbor_encoded_len(&enc), 4u);
}

} // namespace
