// Decoder: integer widths and ranges, heads at the end of the buffer, strings, containers,
// skipping, key search and decimal fractions. Every input is a heap block of exactly its own
// size, so a read past the end is caught by the address sanitizer.
#include "cbor/cbor.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A cursor over bytes that it owns.
struct Input {
    // The bytes must be filled before the body runs, because the decoder keeps raw pointers into
    // the vector. A copied Input would still have its decoder pointing at the original's bytes, so
    // the tests build each one in place.
    explicit Input(const std::string &hex) : bytes(hex_bytes(hex))
    {
        // The tests below rely on the starting state being a top-level one, with no flags and a
        // count of 0. Those that need a container set both fields by hand afterwards or enter one.
        cbor_decoder_init(&dec, bytes.data(), bytes.size());
    }
    // Position of the cursor as an index into the input, so that a table can state it as a plain
    // number.
    long offset() const { return static_cast<long>(dec.cur - bytes.data()); }
    std::vector<uint8_t> bytes;
    cbor_decoder dec;
};

// Names the getter a table row exercises, so that one table can cover six functions with different
// output types.
enum class Read { U8, U16, U32, I8, I16, I32 };

// Runs the chosen getter on a variable of exactly its own type and widens what it stored. An
// int64_t holds both 4294967295 and -2147483648, so the signed and unsigned rows can share one
// expected column. The getter's result is passed on unchanged.
int32_t read_integer(Read read, cbor_decoder *dec, int64_t *value)
{
    int32_t r = 0;
    switch (read) {
    case Read::U8: {
        // A failing unsigned read has to store 0. Starting from a non-zero pattern makes a missing
        // store visible: the caller would then see 170 here instead of 0.
        uint8_t v = 0xAA;
        r = cbor_get_uint8(dec, &v);
        *value = v;
        break;
    }
    case Read::U16: {
        uint16_t v = 0xAAAA;
        r = cbor_get_uint16(dec, &v);
        *value = v;
        break;
    }
    case Read::U32: {
        uint32_t v = 0xAAAAAAAA;
        r = cbor_get_uint32(dec, &v);
        *value = v;
        break;
    }
    case Read::I8: {
        // The signed variables start at 0 because the caller does not compare the value of a
        // failed signed read; the table makes no promise about it.
        int8_t v = 0;
        r = cbor_get_int8(dec, &v);
        *value = v;
        break;
    }
    case Read::I16: {
        int16_t v = 0;
        r = cbor_get_int16(dec, &v);
        *value = v;
        break;
    }
    case Read::I32: {
        int32_t v = 0;
        r = cbor_get_int32(dec, &v);
        *value = v;
        break;
    }
    }
    return r;
}

// The three failure codes are kept apart here: -1 for a head or value that the read cannot take,
// -2 for another kind of item and -3 for a buffer that ends too early. Negative integers are
// stored as -1 - n, so 38 7f is -1 - 127 = -128 and still fits int8_t, while 38 80 is -129 and
// fails with -1.
TEST(CborDecoder, IntegerWidthsAndRanges)
{
    struct Case {
        const char *hex;
        Read read;
        int32_t result; // bytes consumed, or the failure code
        int64_t value;  // checked on success, and for unsigned reads also on failure (0)
    };
    const Case cases[] = {
        {"17", Read::U8, 1, 23},
        {"18 ff", Read::U8, 2, 255},
        {"19 00 ff", Read::U8, -1, 0}, // wider head than the read allows, small value or not
        {"20", Read::U8, -2, 0},
        {"", Read::U8, -3, 0},
        {"19 01 00", Read::U16, 3, 256}, // the head ends on the last byte
        {"19 01", Read::U16, -3, 0},     // one argument byte missing
        {"18", Read::U16, -3, 0},
        {"1a 00 00 00 01", Read::U16, -1, 0},
        {"1a ff ff ff ff", Read::U32, 5, 4294967295},
        {"1a 00 01 00", Read::U32, -3, 0},
        {"1b 00 00 00 00 00 00 00 01", Read::U32, -1, 0},
        {"1c", Read::U32, -1, 0},
        {"1f", Read::U32, -1, 0},
        {"38 7f", Read::I8, 2, -128},
        {"38 80", Read::I8, -1, 0},
        {"18 7f", Read::I8, 2, 127},
        {"18 80", Read::I8, -1, 0},
        {"20", Read::I8, 1, -1},
        {"39 00 00", Read::I8, -1, 0},
        {"40", Read::I8, -2, 0},
        {"39 7f ff", Read::I16, 3, -32768},
        {"39 80 00", Read::I16, -1, 0},
        {"19 7f ff", Read::I16, 3, 32767},
        {"39 7f", Read::I16, -3, 0},
        {"3a 7f ff ff ff", Read::I32, 5, -2147483648},
        {"1a 7f ff ff ff", Read::I32, 5, 2147483647},
        {"1a 80 00 00 00", Read::I32, -1, 0},
        {"3a 80 00 00 00", Read::I32, -1, 0},
        {"3b 00 00 00 00 00 00 00 00", Read::I32, -1, 0},
        {"f5", Read::I32, -2, 0},
        {"", Read::I32, -3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("input ") + c.hex + " read " +
                     std::to_string(static_cast<int>(c.read)));
        Input in(c.hex);
        in.dec.flags = CBOR_FLAG_CONTAINER | CBOR_FLAG_INDEFINITE; // count irrelevant, watch it
        // An arbitrary count that is neither 0 nor 1, so that a single decrement to 6 can be told
        // from no change and from a reset.
        in.dec.remaining = 7;
        int64_t value = 0;
        EXPECT_EQ(read_integer(c.read, &in.dec, &value), c.result);
        // Unsigned getters clear their output on failure, so their value is compared in both
        // outcomes.
        const bool is_unsigned = c.read == Read::U8 || c.read == Read::U16 || c.read == Read::U32;
        if (c.result >= 0 || is_unsigned) {
            EXPECT_EQ(value, c.value);
        }
        // A successful integer read returns the number of bytes it consumed, which is also the new
        // offset because the cursor began at 0. A failed read must leave the cursor where it was,
        // so that the caller can try another type on the same item.
        EXPECT_EQ(in.offset(), c.result >= 0 ? c.result : 0);
        EXPECT_EQ(in.dec.remaining, c.result >= 0 ? 6u : 7u);
    }
}

// The end is decided differently for the three settings of the flags. With 0 just the end of the
// buffer counts, with 1 a count of 0 also ends it, and with 3 a break byte does so whatever the
// count says. In all three, running out of bytes is an end too, so a loop on cbor_at_end stops on
// truncated input.
TEST(CborDecoder, AtEndRule)
{
    struct Case {
        const char *name;
        const char *hex;
        uint8_t flags;
        uint32_t remaining;
        bool at_end;
    };
    const Case cases[] = {
        {"empty top level", "", 0, 5, true},
        {"top level ignores the count", "00", 0, 0, false},
        {"top level ignores a break", "ff", 0, 0, false},
        {"definite with items left", "00", 1, 1, false},
        {"definite count used up", "00", 1, 0, true},
        {"definite cut short", "", 1, 3, true},
        {"indefinite at its break", "ff", 3, 0, true},
        {"indefinite before an item", "00 ff", 3, 0, false},
        {"indefinite cut short", "", 3, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.hex);
        in.dec.flags = c.flags;
        in.dec.remaining = c.remaining;
        EXPECT_EQ(cbor_at_end(&in.dec), c.at_end);
        // The type is the top three bits of the initial byte, so ff gives 7 and 00 gives 0. At the
        // end the call reports -3 instead, even when a byte is still there, as with a used-up
        // count. The first byte is looked at just in the other case, so the empty inputs are not
        // indexed.
        EXPECT_EQ(cbor_get_type(&in.dec), c.at_end ? -3 : in.bytes[0] >> 5);
    }
}

// One cursor may serve as both the outer and the inner one when the caller has no need to return
// to the outer level. The head 82 sets the count to 2 and reading the status takes it to 1.
// Looking at the type of a0, which is 5 for a map, consumes nothing.
TEST(CborDecoder, EnterInPlaceThenRead)
{
    Input in("82 00 a0");
    ASSERT_EQ(cbor_enter_array(&in.dec, &in.dec), 0);
    EXPECT_EQ(in.dec.flags, 1);
    EXPECT_EQ(in.dec.remaining, 2u);
    int32_t status = -1;
    EXPECT_EQ(cbor_get_int32(&in.dec, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cbor_get_type(&in.dec), 5);
    EXPECT_EQ(in.dec.remaining, 1u);
}

// With the same object passed twice, anything written to the inner cursor before the head is
// accepted would destroy the outer one. The flags, count and position must therefore all survive
// the -2.
TEST(CborDecoder, EnteringInPlaceThatFailsLeavesTheCursorAlone)
{
    Input in("01 02");
    in.dec.flags = CBOR_FLAG_CONTAINER;
    in.dec.remaining = 2;
    EXPECT_EQ(cbor_enter_array(&in.dec, &in.dec), -2);
    EXPECT_EQ(in.dec.flags, 1);
    EXPECT_EQ(in.dec.remaining, 2u);
    EXPECT_EQ(in.offset(), 0);
}

// The count of a map is in single items, not pairs, because keys and values are read one by one:
// a2 gives 4. The largest accepted map has 2^31 - 1 pairs, which makes 4294967294 items; one more
// pair would need 2^32, which a uint32_t cannot hold.
TEST(CborDecoder, EnteringContainers)
{
    struct Case {
        const char *hex;
        bool map;
        int32_t result;
        uint8_t flags;      // on success
        uint32_t remaining; // on success
        long offset;        // of the inner cursor, on success
    };
    // Entering reads the head alone. An array of 4294967295 elements is entered even though no
    // element follows, and so is a lone 9f; the shortage shows up later, through cbor_at_end or a
    // failing read.
    const Case cases[] = {
        {"80", false, 0, 1, 0, 1},
        {"98 19", false, 0, 1, 25, 2},
        {"9a ff ff ff ff", false, 0, 1, 4294967295u, 5},
        {"9b 00 00 00 00 00 00 00 01", false, -1, 0, 0, 0},
        {"98", false, -3, 0, 0, 0},
        {"9f ff", false, 0, 3, 0, 1},
        {"9f", false, 0, 3, 0, 1},
        {"a0", false, -2, 0, 0, 0},
        {"", false, -3, 0, 0, 0},
        {"a2 61 61 01 61 62 02", true, 0, 1, 4, 1},
        {"ba 7f ff ff ff", true, 0, 1, 4294967294u, 5},
        {"ba 80 00 00 00", true, -1, 0, 0, 0}, // 2^31 pairs cannot be counted
        {"bf ff", true, 0, 3, 0, 1},
        {"bf", false, -2, 0, 0, 0},
        {"9f", true, -2, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.map ? "map " : "array ") + c.hex);
        Input in(c.hex);
        // Starts with values that no successful row expects, so a field that entering forgets to
        // set fails the comparison.
        cbor_decoder sub = {nullptr, nullptr, 99, 99};
        const int32_t r = c.map ? cbor_enter_map(&in.dec, &sub) : cbor_enter_array(&in.dec, &sub);
        EXPECT_EQ(r, c.result);
        // Entering does not move a separate outer cursor, even on success. It stays on the
        // container's head until cbor_leave_container brings it forward.
        EXPECT_EQ(in.offset(), 0);
        if (r < 0)
            continue;
        EXPECT_EQ(sub.flags, c.flags);
        EXPECT_EQ(sub.remaining, c.remaining);
        EXPECT_EQ(sub.cur - in.bytes.data(), c.offset);
        EXPECT_EQ(sub.end, in.dec.end);
    }
}

// The whole cycle of a nested read: enter with a second cursor, read from that one until its end,
// then leave to bring the outer cursor up to date.
TEST(CborDecoder, DefiniteMapWalkedAndLeft)
{
    Input in("a2 61 61 01 61 62 02");
    cbor_decoder map;
    ASSERT_EQ(cbor_enter_map(&in.dec, &map), 0);
    const uint8_t *text;
    uint64_t len;
    uint32_t v;
    // String getters return 0 on success whereas integer getters return the bytes consumed, so a
    // caller should test for a negative result and not for a non-zero one.
    EXPECT_EQ(cbor_get_tstr(&map, &text, &len), 0);
    EXPECT_EQ(cbor_get_uint32(&map, &v), 1);
    EXPECT_EQ(cbor_get_tstr(&map, &text, &len), 0);
    // After the second key the count has gone from 4 to 1, so the map is not finished: a value is
    // still due.
    EXPECT_FALSE(cbor_at_end(&map));
    EXPECT_EQ(cbor_get_uint32(&map, &v), 1);
    EXPECT_TRUE(cbor_at_end(&map));
    EXPECT_EQ(in.offset(), 0); // the outer cursor waits while the inner one reads
    // The outer cursor takes its new position from the inner one, so the inner one has to be read
    // to its end first. Here it moves from 0 to 7, the size of the input.
    cbor_leave_container(&in.dec, &map);
    EXPECT_EQ(in.offset(), 7);
}

// An inner cursor at the end of an indefinite array stands on the break byte, not after it.
// Leaving has to step over that byte: the break is at offset 4, the outer cursor lands on 5 and
// the 03 can be read. The whole inner array counts as one of the outer array's two items.
TEST(CborDecoder, IndefiniteArrayLeftPastItsBreak)
{
    Input in("82 9f 01 02 ff 03");
    ASSERT_EQ(cbor_enter_array(&in.dec, &in.dec), 0);
    cbor_decoder inner;
    ASSERT_EQ(cbor_enter_array(&in.dec, &inner), 0);
    uint32_t v;
    EXPECT_EQ(cbor_get_uint32(&inner, &v), 1);
    EXPECT_EQ(cbor_get_uint32(&inner, &v), 1);
    EXPECT_TRUE(cbor_at_end(&inner));
    cbor_leave_container(&in.dec, &inner);
    EXPECT_EQ(in.offset(), 5);
    EXPECT_EQ(in.dec.remaining, 1u);
    EXPECT_EQ(cbor_get_uint32(&in.dec, &v), 1);
    EXPECT_EQ(v, 3u);
    EXPECT_TRUE(cbor_at_end(&in.dec));
}

// The array ends here because the bytes run out, so there is no break to step over. Leaving must
// stop at offset 2; a step taken regardless would put the outer cursor at 3, beyond the buffer.
TEST(CborDecoder, IndefiniteArrayCutShortIsNotLeftPastTheEnd)
{
    Input in("9f 01");
    cbor_decoder inner;
    ASSERT_EQ(cbor_enter_array(&in.dec, &inner), 0);
    uint32_t v;
    EXPECT_EQ(cbor_get_uint32(&inner, &v), 1);
    EXPECT_TRUE(cbor_at_end(&inner));
    cbor_leave_container(&in.dec, &inner);
    EXPECT_EQ(in.offset(), 2);
}

// The getters hand out a pointer into the input and do not copy, so a payload is usable just as
// long as the input's bytes are. A length near 2^64 would wrap round if it were added to the
// payload's position; that row has to fail with -3 like any other string that is too long for the
// buffer.
TEST(CborDecoder, Strings)
{
    struct Case {
        const char *hex;
        bool text;
        int32_t result;
        long payload_offset; // on success
        uint64_t len;        // on success
    };
    const Case cases[] = {
        {"63 61 62 63", true, 0, 1, 3},
        {"63 61 62", true, -3, 0, 0}, // payload one byte short
        {"60", true, 0, 1, 0},
        {"78 02 61 62", true, 0, 2, 2},
        {"78", true, -3, 0, 0},
        {"7b 00 00 00 00 00 00 00 01 61", true, 0, 9, 1},
        {"7b ff ff ff ff ff ff ff ff 61", true, -3, 0, 0}, // length near 2^64
        {"7f 61 61 ff", true, -1, 0, 0},                   // indefinite length
        {"7c", true, -1, 0, 0},
        {"43 00 ff 10", false, 0, 1, 3},
        {"5f 41 00 ff", false, -1, 0, 0},
        {"43 00 ff 10", true, -2, 0, 0},
        {"63 61 62 63", false, -2, 0, 0},
        {"", false, -3, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text ? "text " : "bytes ") + c.hex);
        Input in(c.hex);
        in.dec.flags = CBOR_FLAG_CONTAINER;
        in.dec.remaining = 7;
        const uint8_t *payload = nullptr;
        uint64_t len = 0;
        const int32_t r = c.text ? cbor_get_tstr(&in.dec, &payload, &len)
                                 : cbor_get_bstr(&in.dec, &payload, &len);
        EXPECT_EQ(r, c.result);
        // A string counts as one item of its container, and a failed read must not use up the
        // count.
        EXPECT_EQ(in.dec.remaining, r < 0 ? 7u : 6u);
        if (r < 0) {
            EXPECT_EQ(in.offset(), 0);
            continue;
        }
        EXPECT_EQ(payload - in.bytes.data(), c.payload_offset);
        EXPECT_EQ(len, c.len);
        // In the successful rows the payload is the last thing in the input, so the cursor must
        // end exactly at its size.
        EXPECT_EQ(in.offset(), static_cast<long>(in.bytes.size()));
    }
}

// Booleans and null share major type 7 with undefined, so a reader has to check the whole byte: f7
// is neither a boolean nor null and gives -2 from both.
TEST(CborDecoder, BoolAndNull)
{
    struct Case {
        const char *hex;
        int32_t bool_result;
        bool value;
        int32_t null_result;
    };
    const Case cases[] = {
        {"f5", 0, true, -2},   {"f4", 0, false, -2},  {"f6", -2, false, 0},
        {"f7", -2, false, -2}, {"01", -2, false, -2}, {"", -3, false, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Input for_bool(c.hex);
        // Starts as the opposite of the expected value, so a read that reports success without
        // storing anything is noticed.
        bool b = !c.value;
        EXPECT_EQ(cbor_get_bool(&for_bool.dec, &b), c.bool_result);
        if (c.bool_result == 0) {
            EXPECT_EQ(b, c.value);
        }
        EXPECT_EQ(for_bool.offset(), c.bool_result == 0 ? 1 : 0);
        EXPECT_EQ(for_bool.dec.remaining, c.bool_result == 0 ? 0xFFFFFFFFu : 0u); // may wrap
        // A fresh input is needed, since a successful boolean read has already moved the first
        // cursor past the item.
        Input for_null(c.hex);
        EXPECT_EQ(cbor_get_null(&for_null.dec), c.null_result);
        EXPECT_EQ(for_null.offset(), c.null_result == 0 ? 1 : 0);
        EXPECT_EQ(for_null.dec.remaining, c.null_result == 0 ? 0xFFFFFFFFu : 0u);
    }
}

// Wraps an item in one-element arrays: a depth of 2 around "00" gives "81 81 00". Each level adds
// one byte, so the offset of the inner item equals the depth.
std::string nested_arrays(int depth, const char *inner)
{
    std::string hex;
    for (int i = 0; i < depth; ++i)
        hex += "81 ";
    return hex + inner;
}

// Writes the same hex text several times in a row, used for chains of tags that precede one item.
std::string repeated(int count, const char *hex)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += std::string(hex) + " ";
    return out;
}

// A failed skip does not always restore the cursor. Inside arrays it stays on the item that could
// not be passed, so ten nested arrays stop at offset 10, after ten heads. A tag whose item fails
// is put back to its own start instead. Tags use up the same nesting allowance as arrays, which is
// why a tag inside nine arrays gives -4.
TEST(CborDecoder, SkipPassesWholeItems)
{
    struct Case {
        std::string name;
        // Held as a string because some rows build their input in a helper; a pointer into such a
        // temporary would dangle once the table is set up.
        std::string hex;
        int32_t result;
        long offset; // of the cursor afterwards
    };
    const Case cases[] = {
        {"uint", "1b 00 00 00 00 00 00 00 01 05", 0, 9},
        {"double", "fb 3f b9 99 99 99 99 99 9a", 0, 9},
        {"simple value 24 in a one-byte argument", "f8 18", 0, 2},
        {"text", "63 61 62 63 00", 0, 4},
        {"text cut short", "63 61 62", -3, 0},
        {"indefinite text", "7f 61 61 ff", -1, 0},
        {"break outside a container", "ff", -1, 0},
        {"reserved additional information", "1d", -1, 0},
        {"empty", "", -3, 0},
        {"nested array and map", "82 01 a1 61 61 82 02 03 04", 0, 8},
        {"indefinite map", "bf 61 61 01 61 62 9f ff ff 00", 0, 9},
        {"nine nested arrays", nested_arrays(9, "00"), 0, 10},
        {"ten nested arrays stop at the innermost item", nested_arrays(10, "00"), -4, 10},
        {"definite array cut short counts as skipped", "83 01 02", 0, 3},
        {"indefinite array cut short", "9f 01 02", 0, 3},
        {"failing item inside a definite array", "83 01 ff 02", -1, 2},
        {"failing item inside an indefinite array", "9f 01 1c 02 ff", -1, 3},
        {"map of 2^31 pairs", "ba 80 00 00 00", -1, 0},
        {"tag and its item", "c1 1a 51 4b 67 b0 00", 0, 6},
        {"tag with an 8-byte number", "db 00 00 00 01 00 00 00 00 00", 0, 10},
        // A tag and its item are one element of the array: the array ends after the 02.
        {"tagged element of a definite array", "82 c1 01 02 03", 0, 4},
        {"tag whose item cannot be passed stays put", "c1 63 61", -3, 0},
        {"nine tags", repeated(9, "c1") + "00", 0, 10},
        {"ten tags reach the nesting limit", repeated(10, "c1") + "00", -4, 0},
        {"tag in the innermost of nine arrays", nested_arrays(9, "c1 00"), -4, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.hex);
        EXPECT_EQ(cbor_skip(&in.dec), c.result);
        EXPECT_EQ(in.offset(), c.offset);
    }
}

// However much a skip passes, it takes exactly one from the count of the surrounding array. If the
// inner elements or the tag were counted as well, the array would seem finished before its last
// element.
TEST(CborDecoder, SkipCountsOneItemOfItsContainer)
{
    struct Case {
        const char *name;
        const char *hex;
    };
    const Case cases[] = {
        {"integer", "82 00 00"},        {"string", "82 61 61 00"},
        {"array", "82 82 01 02 00"},    {"indefinite map", "82 bf 01 02 ff 00"},
        {"tagged item", "82 c1 01 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.hex);
        ASSERT_EQ(cbor_enter_array(&in.dec, &in.dec), 0);
        EXPECT_EQ(cbor_skip(&in.dec), 0);
        EXPECT_EQ(in.dec.remaining, 1u);
        // Starts at 1 so that the expected 0 proves that the last element was really read.
        uint32_t last = 1;
        EXPECT_EQ(cbor_get_uint32(&in.dec, &last), 1);
        EXPECT_EQ(last, 0u);
        EXPECT_TRUE(cbor_at_end(&in.dec));
    }
}

// Gives the caller the raw bytes of one whole item. For 82 01 02 03 that is 3 bytes, since the 03
// follows the array. On failure the start and length are still set, and the length covers the part
// that the cursor passed.
TEST(CborDecoder, SubcborReportsTheBytesPassed)
{
    Input in("82 01 02 03");
    const uint8_t *start = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(cbor_get_subcbor(&in.dec, &start, &len), 0);
    EXPECT_EQ(start, in.bytes.data());
    EXPECT_EQ(len, 3u);

    Input failing("9f 01 63 61");
    EXPECT_EQ(cbor_get_subcbor(&failing.dec, &start, &len), -3);
    EXPECT_EQ(start, failing.bytes.data());
    EXPECT_EQ(len, static_cast<uint64_t>(failing.offset()));
    EXPECT_LE(len, failing.bytes.size());
}

// Unlike cbor_skip, this passes a head with its argument and nothing behind it. Text of three
// letters moves the cursor by 1 and leaves the letters in front of it, and a tag leaves its item.
// It is a full skip just for items without contents. On success the result is the number of bytes
// moved, hence the test for more than 0.
TEST(CborDecoder, SkipSimplePassesOneHead)
{
    struct Case {
        const char *hex;
        int32_t result;
    };
    const Case cases[] = {
        {"63 61 62 63", 1},
        {"00", 1},
        {"f8 18", 2},
        {"f9 3c 00", 3},
        {"fb 00 00 00 00 00 00 00 00", 9},
        {"c4 82", 1},
        {"1b 00 00", -3},
        {"ff", -1},
        {"5f", -1},
        {"", -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Input in(c.hex);
        in.dec.remaining = 3;
        EXPECT_EQ(cbor_skip_simple(&in.dec), c.result);
        EXPECT_EQ(in.offset(), c.result > 0 ? c.result : 0);
        EXPECT_EQ(in.dec.remaining, c.result > 0 ? 2u : 3u);
    }
}

// The search compares whole keys, byte for byte, and passes over the values in between. In the
// two-key map "App" has its value at offset 5, and the key "Pages" fills offsets 6 to 11, which
// puts its array at 12. A value that cannot be passed ends the search with its own code, since the
// start of the next key is then unknown.
TEST(CborDecoder, KeySearchInsideAMap)
{
    struct Case {
        const char *name;
        const char *map;
        const char *key;
        int32_t result;
        long value_offset; // in the map's bytes, on success
    };
    // {"App": 1, "Pages": [2, 3]}
    const char *flash = "a2 63 41 70 70 01 65 50 61 67 65 73 82 02 03";
    const Case cases[] = {
        {"last key", flash, "Pages", 0, 12},
        {"first key", flash, "App", 0, 5},
        {"missing key", flash, "Total", -5, 0},
        {"prefix of a key", flash, "Pag", -5, 0},
        {"other case", flash, "app", -5, 0},
        {"empty map", "a0", "App", -5, 0},
        {"indefinite map", "bf 61 61 01 61 62 02 ff", "b", 0, 6},
        {"key that is not text", "a1 01 02", "App", -2, 0},
        {"key cut short", "a1 63 41 70", "App", -3, 0},
        {"value that cannot be passed", "a2 61 61 7f 61 62 02", "b", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.map);
        cbor_decoder map;
        ASSERT_EQ(cbor_enter_map(&in.dec, &map), 0);
        const cbor_decoder before = map;
        cbor_decoder value;
        EXPECT_EQ(cbor_get_key_tstr(&map, c.key, &value), c.result);
        // The search works on a copy of the position, so the same map cursor can be used for the
        // next key in whatever order the keys are wanted.
        EXPECT_EQ(map.cur, before.cur);
        if (c.result == 0) {
            EXPECT_EQ(value.cur - in.bytes.data(), c.value_offset);
        }
    }
}

// A decimal fraction is tag 4 on an array of exponent and mantissa and stands for m * 10^e. Here
// 21 is -1 - 1 = -2 and 19 6a b3 is 27315, which makes 273.15.
TEST(CborDecoder, DecimalFractions)
{
    struct Case {
        const char *name;
        const char *hex;
        int32_t result;
        int32_t e, m; // on success
        long offset;  // of the cursor afterwards
    };
    const Case cases[] = {
        {"tag 4 on two integers", "c4 82 21 19 6a b3", 0, -2, 27315, 6},
        {"indefinite array", "c4 9f 21 19 6a b3 ff", 0, -2, 27315, 7},
        {"extra elements are passed over", "c4 83 21 19 6a b3 82 00 00", 0, -2, 27315, 9},
        {"tag 4 written with an argument byte", "d8 04 82 21 19 6a b3", -5, 0, 0, 2},
        {"another tag", "c5 82 21 19 6a b3", -5, 0, 0, 1},
        {"no tag", "82 21 19 6a b3", -5, 0, 0, 0},
        {"tag on a non-array", "c4 01", -5, 0, 0, 1},
        {"one element", "c4 81 21", -3, 0, 0, 3},
        {"mantissa is not an integer", "c4 82 21 61 61", -2, 0, 0, 3},
        {"mantissa out of range", "c4 82 21 1a 80 00 00 00", -1, 0, 0, 3},
        {"tag at the end of the buffer", "", -5, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.hex);
        int32_t e = 0, m = 0;
        EXPECT_EQ(cbor_get_decimal_frac(&in.dec, &e, &m), c.result);
        if (c.result == 0) {
            EXPECT_EQ(e, c.e);
            EXPECT_EQ(m, c.m);
        }
        // A failure leaves the cursor as far as the read had come: after a tag that was not
        // accepted, or after the exponent when the mantissa fails. A caller that wants to try
        // something else has to keep a copy from before the call.
        EXPECT_EQ(in.offset(), c.offset);
    }
}

// Reading a tag does not lower the count, because the tag and the item after it are one element.
// The count stays at 2 after the c1 and falls to 1 with the integer. Lowering it twice would end
// the array before its last element.
TEST(CborDecoder, TagReadLeavesTheItemToCount)
{
    Input in("82 c1 1a 51 4b 67 b0 00");
    ASSERT_EQ(cbor_enter_array(&in.dec, &in.dec), 0);
    uint32_t tag = 0;
    EXPECT_EQ(cbor_get_tag(&in.dec, &tag), 0);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(in.offset(), 2);
    EXPECT_EQ(in.dec.remaining, 2u);
    uint32_t seconds = 0;
    EXPECT_EQ(cbor_get_uint32(&in.dec, &seconds), 5);
    EXPECT_EQ(seconds, 1363896240u);
    EXPECT_EQ(in.dec.remaining, 1u);

    // The tag number is 2^32, one more than the uint32_t output can hold, so the read fails in
    // place. cbor_skip passes the same tag, since it has no need to store the number.
    Input wide("db 00 00 00 01 00 00 00 00 00");
    EXPECT_EQ(cbor_get_tag(&wide.dec, &tag), -1);
    EXPECT_EQ(wide.offset(), 0);
}

} // namespace
