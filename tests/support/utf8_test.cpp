// Measuring and cutting terminal text: never inside a character, whatever its length in bytes.
#include "support/utf8.h"

#include <gtest/gtest.h>

namespace
{

// The limit is in columns and the result in whole characters, so the byte length of cut varies.
struct CutCase {
    const char *name;
    std::string text;
    size_t columns;
    std::string cut;
};

void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << c.name;
}

// One character each of one, two, three and four bytes.
const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"; // a é € 😀 z

class Utf8Cut : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(Utf8Cut, KeepsWholeCharacters)
{
    EXPECT_EQ(utf8_cut_to_columns(GetParam().text, GetParam().columns), GetParam().cut);
}

// The names give the byte length of the last character kept. Three columns keep 1 + 2 + 3 = 6
// bytes, and a limit past the end returns the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Cut,
    ::testing::Values(CutCase{"Nothing", mixed, 0, ""},
                      CutCase{"AfterTwoBytes", mixed, 2, "a\xc3\xa9"},
                      CutCase{"AfterThreeBytes", mixed, 3, "a\xc3\xa9\xe2\x82\xac"},
                      CutCase{"AfterFourBytes", mixed, 4, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      CutCase{"Exactly", mixed, 5, mixed},
                      CutCase{"Wider", mixed, 80, mixed},
                      CutCase{"Empty", "", 3, ""}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// The sample has 11 bytes but 5 characters, and each counts as one column, the emoji included.
TEST(Utf8Columns, CountCharactersNotBytes)
{
    EXPECT_EQ(utf8_columns(mixed), 5u);
    EXPECT_EQ(utf8_columns(""), 0u);
}

// In order: an overlong form, a surrogate, a value past 0x10FFFF, a cut sequence and a lone
// continuation byte. A refusal leaves used at 0, so a caller must advance by itself.
TEST(Utf8Decode, RefusesWhatIsNotWellFormed)
{
    const std::string bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    for (const std::string &text : bad) {
        size_t used = 0;
        EXPECT_EQ(utf8_decode(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &used),
                  UTF8_MALFORMED);
        EXPECT_EQ(used, 0u);
    }
    size_t used = 0;
    // The first three characters take 6 bytes, so the four-byte one starts at offset 6; the length
    // of 4 covers it exactly.
    EXPECT_EQ(utf8_decode(reinterpret_cast<const uint8_t *>(mixed.data() + 6), 4, &used), 0x1F600u);
    EXPECT_EQ(used, 4u);
}

} // namespace
