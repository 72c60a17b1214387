// Device text on a terminal: what a terminal or a title would act on is shown escaped, the rest
// as it is.
#include "support/safe_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{

struct SafeCase {
    const char *name;
    std::string in;
    std::string shown;
};

const SafeCase kCases[] = {
    {"PlainTextKept", "PX2-0001 Vanto", "PX2-0001 Vanto"},
    {"NonAsciiKept", "S\xc3\xa9rie-\xe2\x82\xac-\xf0\x9f\x94\x8c", "S\xc3\xa9rie-\xe2\x82\xac-\xf0\x9f\x94\x8c"},
    {"EscapeSequence", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
    {"Osc52SetsTheClipboard", "\x1b]52;c;cm0gLXJmIH4=\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07"},
    {"LineBreaksAndBackspace", "a\r\nb\bc\td", "a\\x0d\\x0ab\\x08c\\x09d"},
    {"Delete", "a\x7f", "a\\x7f"},
    {"C1ControlAsCharacter", "a\xc2\x9b" "31m", "a\\u009b31m"},
    {"C1ControlAsLoneByte", "a\x9b" "31m", "a\\x9b31m"},
    {"BidiOverride", "PX2\xe2\x80\xae" "1000", "PX2\\u202e1000"},
    {"BidiEmbeddingsAndIsolates",
     "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
     "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
    {"BidiMarks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
    {"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
    {"InvalidByte", "bad\xff.bin", "bad\\xff.bin"},
    {"CutSequence", "a\xe2\x80", "a\\xe2\\x80"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"NulInside", std::string("a\0b", 3), "a\\x00b"},
};

// gtest finds this by argument type and prints the name in its messages, so raw control bytes from
// the case don't reach the terminal.
void PrintTo(const SafeCase &c, std::ostream *out)
{
    *out << c.name;
}

class SafeText : public ::testing::TestWithParam<SafeCase>
{
};

TEST_P(SafeText, EscapesWhatATerminalWouldObey)
{
    const SafeCase &c = GetParam();
    EXPECT_EQ(safe_text(c.in), c.shown);
}

// The case name becomes part of the test name, so it must be unique and contain no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SafeText, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct WideCase {
    const char *name;
    std::wstring in;
    std::string shown;
};

const WideCase kWideCases[] = {
    {"Plain", L"PX2-0001", "PX2-0001"},
    {"NonAscii", L"S\u00e9rie", "S\xc3\xa9rie"},
    {"Controls", L"\x1b]0;title\x07\x85", "\\x1b]0;title\\x07\\u0085"},
    {"BidiOverride", L"a\u202eb", "a\\u202eb"},
    {"NotACodePoint", std::wstring(1, wchar_t(0xD800)) + wchar_t(0x110000),
     "\\ud800\\U00110000"},
};

void PrintTo(const WideCase &c, std::ostream *out)
{
    *out << c.name;
}

class SafeWideText : public ::testing::TestWithParam<WideCase>
{
};

TEST_P(SafeWideText, ConvertsAndEscapes)
{
    const WideCase &c = GetParam();
    // Only a pointer is passed, so the text ends at its first NUL; the narrow cases pass a
    // std::string and can hold one inside.
    EXPECT_EQ(safe_wide_text(c.in.c_str()), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeWideText, ::testing::ValuesIn(kWideCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- format characters: invisible, so two device strings that differ by one look alike ----

// A code point and whether it is escaped; each range of format characters by its two ends,
// with the visible neighbours that stay as they are.
struct FormatCase {
    uint32_t code_point;
    bool escaped;
};

// Testing both ends and the neighbours catches a range that is off by one: 0x0600 and 0x0605 are
// escaped, 0x05FF and 0x0606 are not.
const FormatCase kFormatCases[] = {
    {0x00AC, false}, {0x00AD, true},   {0x00AE, false},  // soft hyphen
    {0x05FF, false}, {0x0600, true},   {0x0605, true},   {0x0606, false},
    {0x06DD, true},  {0x070F, true},   {0x180E, true},   {0x180F, false},
    {0x200A, false}, {0x200B, true},   {0x200D, true},   {0x2010, false}, // zero-width space, joiner
    {0x2060, true},  {0x2064, true},   {0x206F, true},   {0x2070, false},
    {0xFEFE, false}, {0xFEFF, true},   {0xFFF8, false},  {0xFFF9, true},  {0xFFFB, true},
    {0xFFFC, false}, {0x110BD, true},  {0x1BCA0, true},  {0x1BCA3, true}, {0x1BCA4, false},
    {0x1D172, false}, {0x1D173, true}, {0x1D17A, true},  {0x1D17B, false},
    {0xE0000, false}, {0xE0001, true}, {0xE0020, true},  {0xE007F, true}, {0xE0080, false},
};

// Encodes without checking, so surrogates and values past 0x10FFFF must not be passed in. For
// example, 0xAD gives 0xC0 | 2 and 0x80 | 0x2D, the bytes c2 ad.
std::string utf8_of(uint32_t cp)
{
    if (cp < 0x80)
        return std::string(1, char(cp));
    if (cp < 0x800)
        return {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    return {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
            char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
}

// The escaped form used for every other unsafe character.
std::string escape_of(uint32_t cp)
{
    // The longest form, a backslash, U and eight digits, takes 10 characters and the terminator.
    char text[16];
    snprintf(text, sizeof text, cp <= 0xFFFF ? "\\u%04x" : "\\U%08x", unsigned(cp));
    return text;
}

// The text on both sides shows that an escape neither eats nor adds a neighbour, and both
// functions must agree. The parameterized suite is registered as Cases/SafeText, so this plain
// suite can share the class name without mixing fixtures.
TEST(SafeText, EscapesFormatCharactersAndKeepsTheirNeighbours)
{
    for (const FormatCase &c : kFormatCases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.code_point);
        const std::string shown = c.escaped ? escape_of(c.code_point) : utf8_of(c.code_point);
        EXPECT_EQ(safe_text("PX2" + utf8_of(c.code_point) + "1"), "PX2" + shown + "1");
        const std::wstring wide = L"PX2" + std::wstring(1, wchar_t(c.code_point)) + L"1";
        EXPECT_EQ(safe_wide_text(wide.c_str()), "PX2" + shown + "1");
    }
}

TEST(SafeText, NullIsEmpty)
{
    // A bare nullptr has no character type; the cast makes this a call with a const char *.
    EXPECT_EQ(safe_text(static_cast<const char *>(nullptr)), "");
    EXPECT_EQ(safe_wide_text(nullptr), "");
}

} // namespace
