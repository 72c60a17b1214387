// Reply lookups and the walk. A reply is an array of the status code and a map; the lookups
// start from the cursor that stands just after the status, as the command exchange leaves it.
#include "cbor/cbor_dict.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Owns the bytes that its public cursor points into, so it has to outlive every cursor derived
// from it, such as the value cursors handed out by the lookups. A copy would keep pointing into
// the original.
class Reply
{
  public:
    // Enters the outer array in place and reads the status from it. For 82 00 a1 the cursor ends
    // at offset 2, on the map's head, with one item left in the count.
    explicit Reply(const std::string &hex) : bytes_(hex_bytes(hex))
    {
        cbor_decoder_init(&cursor, bytes_.data(), bytes_.size());
        int32_t status = -1;
        // The order matters: the status can be read just after the array was entered, and the
        // short circuit stops at the first failure. The integer read returns the bytes it
        // consumed, so success is tested as >= 0 and the status itself separately.
        ok_ = cbor_enter_array(&cursor, &cursor) == 0 && cbor_get_int32(&cursor, &status) >= 0 &&
              status == 0;
    }
    bool ok() const { return ok_; }
    // Offsets count from the first byte of the whole reply, so the map after a one-byte status
    // begins at 2.
    const uint8_t *at(long offset) const { return bytes_.data() + offset; }
    cbor_decoder cursor;

  private:
    std::vector<uint8_t> bytes_;
    bool ok_ = false;
};

// [0, {"version": "1.2.3"}]
const char *const kVersionReply = "82 00 a1 67 76 65 72 73 69 6f 6e 65 31 2e 32 2e 33";

// Compares all four fields, since a cursor with the right position but a changed count or flags
// would judge the end of its container wrongly.
void expect_cursor_unchanged(const cbor_decoder &before, const cbor_decoder &after)
{
    EXPECT_EQ(after.cur, before.cur);
    EXPECT_EQ(after.end, before.end);
    EXPECT_EQ(after.remaining, before.remaining);
    EXPECT_EQ(after.flags, before.flags);
}

// The result is the length of the text, and no terminating zero is added: five characters fit a
// capacity of 5, and the byte after them keeps its old content. A caller that wants a C string
// must add the zero itself. A text that does not fit is refused as a whole, not cut.
TEST(CborDict, VersionText)
{
    struct Case {
        const char *key;
        uint64_t capacity;
        int32_t result;
    };
    const Case cases[] = {
        {"version", 64, 5},   {"version", 5, 5},   // exactly the text's length
        {"version", 4, -1},                        // does not fit: nothing is written
        {"version", 0, -1},   {"Version", 64, -1}, // no case folding
        {"ver", 64, -1},                           // no prefix match
        {"versions", 64, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + std::to_string(c.capacity));
        Reply reply(kVersionReply);
        ASSERT_TRUE(reply.ok());
        const cbor_decoder before = reply.cursor;
        char dst[65];
        // A visible filler shows how much was written. After a success the first five characters
        // are the text and the rest are still #; after a failure all of them are.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(dict_has_str(c.key, &reply.cursor, dst, c.capacity), c.result);
        // Builds more characters than needed in the successful case, 5 + 64, and cuts the result
        // to 64 at the comparison.
        const std::string expected =
            (c.result > 0 ? std::string("1.2.3") : std::string()) + std::string(64, '#');
        EXPECT_EQ(std::string(dst, 64), expected.substr(0, 64));
        expect_cursor_unchanged(before, reply.cursor);
    }
}

// The key is present in both replies but its value has the wrong type. The text lookup reports
// that as DICT_ERR_TYPE, whereas the integer and boolean lookups give the -1 that they also give
// for a missing key.
TEST(CborDict, ValueOfAnotherType)
{
    Reply version(kVersionReply);
    uint32_t number = 99;
    EXPECT_EQ(dict_has_uint("version", &version.cursor, &number), -1);

    Reply pages("82 00 a1 65 50 61 67 65 73 05"); // [0, {"Pages": 5}]
    char dst[8];
    EXPECT_EQ(dict_has_str("Pages", &pages.cursor, dst, sizeof dst), DICT_ERR_TYPE);
    EXPECT_EQ(dict_has_uint("Pages", &pages.cursor, &number), 0);
    EXPECT_EQ(number, 5u);
    bool flag = false;
    EXPECT_EQ(dict_has_bool("Pages", &pages.cursor, &flag), -1);
}

// DICT_ERR_TYPE is for a reply whose second item is not a map or whose key cannot be read as text.
// Other failures give -1, including a map head that is cut short and a value that cannot be passed
// over. In the nested row the inner "b" with 03 at offset 8 must be ignored in favour of the outer
// one at 11.
TEST(CborDict, SearchOutcomes)
{
    struct Case {
        const char *name;
        const char *reply;
        const char *key;
        int32_t result;
        long value_offset; // on success
    };
    const Case cases[] = {
        {"found", "82 00 a2 61 61 01 61 62 02", "b", 0, 8},
        {"found after a nested value", "82 00 a2 61 61 a1 61 62 03 61 62 02", "b", 0, 11},
        {"indefinite map", "82 00 bf 61 61 01 61 62 02 ff", "b", 0, 8},
        {"not a map", "82 00 07", "a", DICT_ERR_TYPE, 0},
        {"key that is not text", "82 00 a1 01 02", "a", DICT_ERR_TYPE, 0},
        {"key cut short", "82 00 a1 63 61", "a", DICT_ERR_TYPE, 0},
        {"empty map", "82 00 a0", "a", -1, 0},
        {"nothing after the status", "81 00", "a", -1, 0},
        {"missing key", "82 00 a1 61 61 01", "b", -1, 0},
        {"map head cut short", "82 00 b8", "a", -1, 0},
        {"map of 2^31 pairs", "82 00 ba 80 00 00 00", "a", -1, 0},
        {"value cut short before the key", "82 00 a2 61 61 6a 01 61 62 02", "b", -1, 0},
        // The first value nests too deep to be passed over; a key-like text inside it must not
        // be taken for the next key of the map.
        {"value too deep to pass over",
         "82 00 a2 61 61 81 81 81 81 81 81 81 81 81 82 61 62 07 61 62 02", "b", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply(c.reply);
        ASSERT_TRUE(reply.ok());
        const cbor_decoder before = reply.cursor;
        // Filled with values that no cursor here has, because the lookup must set the output on
        // failure as well.
        cbor_decoder out = {nullptr, nullptr, 99, 99};
        EXPECT_EQ(dict_has_value(c.key, &reply.cursor, &out), c.result);
        expect_cursor_unchanged(before, reply.cursor);
        // The output is a copy of the reply's cursor in which just the position may differ. On
        // failure it equals the starting cursor; on success it stands on the value but keeps the
        // count and flags of the outer array.
        cbor_decoder expected_out = before;
        if (c.result == 0)
            expected_out.cur = reply.at(c.value_offset);
        expect_cursor_unchanged(expected_out, out);
    }
}

// The output may be the same object as the input, which lets a caller step down into a nested map
// without a second cursor.
TEST(CborDict, FlashMapSearchedInPlace)
{
    // [0, {"Flash": {"Pages": 4, "App": 2}}]
    Reply reply("82 00 a1 65 46 6c 61 73 68 a2 65 50 61 67 65 73 04 63 41 70 70 02");
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(dict_has_value("Flash", &reply.cursor, &reply.cursor), 0);
    EXPECT_EQ(reply.cursor.cur, reply.at(9));
    // The cursor keeps the outer array's count, which is still 1 after the status, so it is not at
    // an end and the next lookup can enter the map it stands on.
    EXPECT_FALSE(cbor_at_end(&reply.cursor));

    // The order differs from that of the map, and "App" is asked twice. This works because a
    // lookup leaves its cursor on the map's head, so each search starts from the first pair.
    const char *const order[] = {"App", "Pages", "App"};
    const uint32_t expected[] = {2, 4, 2};
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        EXPECT_EQ(dict_has_uint(order[i], &reply.cursor, &value), 0) << order[i];
        EXPECT_EQ(value, expected[i]) << order[i];
    }
    uint32_t total = 0;
    EXPECT_EQ(dict_has_uint("Total", &reply.cursor, &total), -1);
}

// Several unsigned values in one pass: the flash geometry's way of reading its map.
TEST(CborDict, UnsignedValuesOfSeveralKeys)
{
    // Values are returned in the order of the keys asked, not in that of the map. A value of the
    // wrong type counts as a missing key here; DICT_ERR_TYPE is left for something that is not a
    // map and for a key that cannot be read. So a map that ends before a key gives
    // DICT_ERR_MISSING, but one that ends inside a key gives DICT_ERR_TYPE.
    struct Case {
        const char *name;
        const char *map; // the reply's map, after [0,
        std::vector<const char *> keys;
        int32_t result;
        std::vector<uint32_t> values; // on success
    };
    const Case cases[] = {
        {"in the order asked", "a2 61 61 01 61 62 02", {"a", "b"}, 0, {1, 2}},
        {"in another order", "a2 61 62 02 61 61 01", {"a", "b"}, 0, {1, 2}},
        {"among other pairs",
         "a4 61 78 a1 61 61 09 61 62 02 61 79 63 61 62 63 61 61 01",
         {"a", "b"},
         0,
         {1, 2}},
        {"indefinite map", "bf 61 62 02 61 61 01 ff", {"a", "b"}, 0, {1, 2}},
        {"largest value", "a1 61 61 1a ff ff ff ff", {"a"}, 0, {4294967295u}},
        {"no key asked", "a1 61 61 01", {}, 0, {}},
        {"no key asked of an empty map", "a0", {}, 0, {}},
        {"one missing", "a2 61 61 01 61 63 03", {"a", "b"}, DICT_ERR_MISSING, {}},
        {"empty map", "a0", {"a"}, DICT_ERR_MISSING, {}},
        {"no prefix match", "a1 62 61 61 01", {"a"}, DICT_ERR_MISSING, {}},
        {"text value", "a2 61 61 61 31 61 62 02", {"a", "b"}, DICT_ERR_MISSING, {}},
        {"negative value", "a1 61 61 20", {"a"}, DICT_ERR_MISSING, {}},
        {"8-byte head", "a1 61 61 1b 00 00 00 00 00 00 00 01", {"a"}, DICT_ERR_MISSING, {}},
        {"not a map", "81 01", {"a"}, DICT_ERR_TYPE, {}},
        {"key that is not text", "a2 01 02 61 61 01", {"a"}, DICT_ERR_TYPE, {}},
        {"nothing after the status", "", {"a"}, DICT_ERR_MISSING, {}},
        // The first pair of a key counts; a later one is passed over, whatever its type.
        {"key twice in the map", "a3 61 61 01 61 61 61 78 61 62 02", {"a", "b"}, 0, {1, 2}},
        {"key twice, the first of another type",
         "a3 61 61 61 78 61 61 01 61 62 02",
         {"a", "b"},
         DICT_ERR_MISSING,
         {}},
        {"key asked twice", "a2 61 62 02 61 61 01", {"a", "b", "a"}, 0, {1, 2, 1}},
        // Found keys end the walk: what follows them is never read.
        {"broken pair after the last key", "a3 61 61 01 61 62 02 01", {"a", "b"}, 0, {1, 2}},
        {"map cut short before a key", "a3 61 61 01 61 62 02", {"a", "c"}, DICT_ERR_MISSING, {}},
        {"key cut short", "a2 61 61 01 63 61", {"a", "b"}, DICT_ERR_TYPE, {}},
        {"value cut short", "a2 61 61 01 61 62 1a 00", {"a", "b"}, DICT_ERR_MISSING, {}},
        {"value to pass over cut short",
         "a2 61 78 7a 00 00 00 09 61 61 01",
         {"a"},
         DICT_ERR_MISSING,
         {}},
        {"map head cut short", "b8", {"a"}, DICT_ERR_MISSING, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty map text the array announces two items but the bytes stop after the
        // status. The reply is still accepted, and the lookup has to deal with the gap.
        Reply reply(std::string("82 00 ") + c.map);
        ASSERT_TRUE(reply.ok());
        const cbor_decoder before = reply.cursor;
        const uint32_t count = static_cast<uint32_t>(c.keys.size());
        // Sized to the keys, so a store past the last one leaves the heap block. The contents are
        // compared on success alone, since a failed call may have stored some of the values
        // already.
        std::vector<uint32_t> values(count, 0xEEEEEEEE);
        EXPECT_EQ(dict_has_uints(c.keys.data(), count, &reply.cursor, values.data()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(values, c.values);
        }
        expect_cursor_unchanged(before, reply.cursor);
    }
}

// Up to DICT_KEYS_MAX keys in one call, the last bit included; one more is refused.
TEST(CborDict, UnsignedValuesOfMostKeys)
{
    // Each name is one letter followed by the zero from the initialiser. The characters run
    // upwards from 'A', so no two keys are equal.
    char names[DICT_KEYS_MAX + 1][2] = {};
    const char *keys[DICT_KEYS_MAX + 1];
    for (uint32_t i = 0; i <= DICT_KEYS_MAX; ++i) {
        names[i][0] = static_cast<char>('A' + i);
        keys[i] = names[i];
    }
    // [0, {key 32: 32, ..., key 0: 0}]: the pairs in the reverse order of the keys asked.
    uint8_t bytes[256];
    cbor_encoder enc;
    cbor_encoder_init(&enc, bytes, sizeof bytes);
    cbor_fmt_array(&enc, 2);
    cbor_fmt_uint(&enc, 0);
    // The encoder's map takes the number of pairs, not of items, unlike the count that the decoder
    // keeps after entering a map.
    cbor_fmt_map(&enc, DICT_KEYS_MAX + 1);
    // Counts down with an unsigned index: the test looks at the old value before the decrement, so
    // the body runs for DICT_KEYS_MAX down to 0 and the loop ends without using the wrapped value.
    for (uint32_t i = DICT_KEYS_MAX + 1; i-- > 0;) {
        cbor_put_tstr(&enc, keys[i]);
        cbor_fmt_uint(&enc, i);
    }
    // Has to hold before the bytes are read back, or the next line would read past the buffer. For
    // 33 pairs the heads and status take 4 bytes, the keys 66, and the numbers 24 + 9 * 2 = 42,
    // since those from 24 up need two bytes: 112 in all.
    ASSERT_LE(cbor_encoded_len(&enc), sizeof bytes);
    // Goes through hex text because that is what Reply accepts; it then owns a block of exactly
    // the encoded size.
    Reply reply(hex_text(bytes, cbor_encoded_len(&enc)));
    ASSERT_TRUE(reply.ok());

    // One slot more than the limit, so that the call with too many keys has a place for every key
    // it names.
    uint32_t values[DICT_KEYS_MAX + 1] = {};
    ASSERT_EQ(dict_has_uints(keys, DICT_KEYS_MAX, &reply.cursor, values), 0);
    for (uint32_t i = 0; i < DICT_KEYS_MAX; ++i)
        EXPECT_EQ(values[i], i) << keys[i];
    // All the names asked are in the map, so this failure comes from the number of keys and not
    // from an absent one.
    EXPECT_EQ(dict_has_uints(keys, DICT_KEYS_MAX + 1, &reply.cursor, values), DICT_ERR_MISSING);
}

// The full 32-bit range is accepted, but the width of the head decides as well: the value 1 in an
// 8-byte head is refused. In the last row the head promises four argument bytes and two are there.
TEST(CborDict, UnsignedValues)
{
    struct Case {
        const char *value;
        int32_t result;
        uint32_t expected;
    };
    const Case cases[] = {
        {"1a ff ff ff ff", 0, 4294967295u},
        {"1b 00 00 00 00 00 00 00 01", -1, 0}, // 8-byte head, even for a small value
        {"20", -1, 0},
        {"1a 00 00", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Reply reply(std::string("82 00 a1 61 6e ") + c.value); // [0, {"n": value}]
        uint32_t value = 7;
        EXPECT_EQ(dict_has_uint("n", &reply.cursor, &value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.expected);
        }
    }
}

TEST(CborDict, BooleanValues)
{
    struct Case {
        const char *value;
        int32_t result;
        bool expected;
    };
    const Case cases[] = {{"f5", 0, true}, {"f4", 0, false}, {"01", -1, false}, {"f6", -1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Reply reply(std::string("82 00 a1 65 72 65 73 65 74 ") + c.value); // {"reset": value}
        // Starting from the opposite value makes a success without a store fail the test.
        bool value = !c.expected;
        EXPECT_EQ(dict_has_bool("reset", &reply.cursor, &value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.expected);
        }
    }
}

// Elements are stored while they are read, so a failed call can leave the first ones behind: three
// elements with room for two store 1 and 2 and then give -1. A success does not tell how many were
// stored, since the result is 0 for three, two or no elements alike. A caller has to prefill the
// array if it needs to know.
TEST(CborDict, UnsignedArrays)
{
    struct Case {
        const char *name;
        const char *value;
        uint64_t capacity;
        int32_t result;
        std::vector<uint32_t> stored; // dst afterwards; 0xEEEEEEEE where nothing was stored
    };
    const uint32_t E = 0xEEEEEEEE;
    const Case cases[] = {
        {"three elements", "83 01 02 03", 4, 0, {1, 2, 3, E}},
        {"exactly the capacity", "83 01 02 03", 3, 0, {1, 2, 3, E}},
        {"longer than the capacity", "83 01 02 03", 2, -1, {1, 2, E, E}},
        {"empty", "80", 0, 0, {E, E, E, E}},
        {"indefinite", "9f 01 02 ff", 4, 0, {1, 2, E, E}},
        {"negative element", "82 01 21", 4, -1, {1, E, E, E}},
        {"not an array", "01", 4, -1, {E, E, E, E}},
        {"cut short", "83 01 02", 4, 0, {1, 2, E, E}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply(std::string("82 00 a1 65 50 61 67 65 73 ") + c.value); // {"Pages": value}
        // Four slots, as many as the largest capacity in the table, so the untouched ones after
        // the stored elements can be checked too.
        std::vector<uint32_t> dst(4, E);
        EXPECT_EQ(dict_has_32array("Pages", &reply.cursor, dst.data(), c.capacity), c.result);
        EXPECT_EQ(dst, c.stored);
    }
}

// The walk gives 1 for an item it passed, -1 for one it cannot read and -2 for one nested too
// deep. A container gives 1 even when one of its items fails, and the cursor then stays on that
// item. For 81 81 00 at depth 9 the inner array is at 10 and its 00 at 11, one too many, so the
// cursor stops at offset 2.
TEST(CborDict, WalkItemResults)
{
    struct Case {
        const char *name;
        const char *hex;
        uint32_t depth;
        int32_t result;
        long offset; // of the cursor afterwards
    };
    const Case cases[] = {
        {"integer", "19 01 00", 0, 1, 3},
        {"integer wider than 32 bits", "1b 00 00 00 01 00 00 00 00", 0, -1, 0},
        {"negative integer", "3a 7f ff ff ff", 0, 1, 5},
        {"text", "63 61 62 63", 0, 1, 4},
        {"bytes cut short", "43 01", 0, -1, 0},
        {"item at depth 10", "00", 10, 1, 1},
        {"item at depth 11", "00", 11, -2, 0},
        {"array", "82 01 02", 0, 1, 3},
        {"map", "a1 61 61 f6", 0, 1, 4},
        {"array whose item fails stops at it", "83 01 1b 00 00", 0, 1, 2},
        {"indefinite array whose item fails", "9f 01 1c 02 ff", 0, 1, 3},
        {"array too deep inside", "81 81 00", 9, 1, 2},
        {"date-time text under tag 0", "c0 63 61 62 63", 0, 1, 5},
        {"tag 0 on a non-text", "c0 01", 0, -1, 1},
        {"other tag", "c1 01", 0, -1, 1},
        {"undefined", "f7", 0, 1, 1},
        {"double", "fb 00 00 00 00 00 00 00 00", 0, 1, 9},
        {"break outside a container", "ff", 0, -1, 0},
        {"empty", "", 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a local of its own because the cursor points into it for the rest of the
        // iteration.
        const std::vector<uint8_t> bytes = hex_bytes(c.hex);
        cbor_decoder cursor;
        cbor_decoder_init(&cursor, bytes.data(), bytes.size());
        EXPECT_EQ(decode_cbor_item(&cursor, c.depth), c.result);
        EXPECT_EQ(cursor.cur - bytes.data(), c.offset);
    }
}

// The walk has no output; what matters is that it ends and stays within its input.
TEST(CborDict, WalkEndsOnAnyInput)
{
    // Forty levels go well beyond the depth of 10 at which the walk stops descending, so this
    // input checks that the recursion is bounded by the limit and not by the data.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "81 ";
    deep += "00";
    std::string deep_indefinite;
    for (int i = 0; i < 40; ++i)
        deep_indefinite += "9f ";
    // Several inputs announce far more than they hold. The array head 9a ff ff ff ff promises
    // 4294967295 elements with two bytes behind it, so the walk must end with the buffer and not
    // with the count.
    const std::string inputs[] = {
        "",
        "82 00 a1 67 76 65 72 73 69 6f 6e 65 31 2e 32 2e 33",
        deep,
        deep_indefinite,
        "9f 01 02",
        "bf 61 61",
        "a1 61",
        "7f 61 61",
        "5b ff ff ff ff ff ff ff ff",
        "9b ff ff ff ff ff ff ff ff",
        "9a ff ff ff ff 00 00",
        "c0 c0 c0",
        "c0 78",
        "ff ff fe fd",
        "f8",
        "1b 00 00 00 00 00 00 00",
        "83 01 1b 00 00 00 00 00 00 00 01 02 03",
    };
    for (const auto &hex : inputs) {
        SCOPED_TRACE(hex);
        const std::vector<uint8_t> bytes = hex_bytes(hex);
        decode_cbor_print(bytes.data(), bytes.size());
        cbor_decoder cursor;
        cbor_decoder_init(&cursor, bytes.data(), bytes.size());
        const cbor_decoder before = cursor;
        // Takes a cursor but walks on its own copy of the position, in contrast to
        // decode_cbor_item, which moves the one it is given. A caller can therefore print a reply
        // and still decode it afterwards.
        decode_cbor(&cursor);
        expect_cursor_unchanged(before, cursor);
    }
}

} // namespace
