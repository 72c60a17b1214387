/*
 * Compares hexdump's output with exact text and with line shapes. dump() runs it into a memory
 * stream and returns the text, counting() makes input whose bytes equal their own offsets modulo
 * 256, and lines_of() splits long dumps so that the first and last line can be checked.
 */
#include "support/file_util.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string dump(const std::vector<uint8_t> &bytes)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    hexdump(stream, bytes.data(), bytes.size());
    // Closing flushes the stream and settles text and size, so the copy must come after it. The
    // buffer is then the caller's to free.
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<uint8_t> counting(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// A full line has an offset, eight slots of three characters, one blank and eight text positions,
// so the text column stays aligned when bytes run out.
TEST(Hexdump, ShortDumpsPadMissingPositions)
{
    const struct {
        std::vector<uint8_t> bytes;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{0x61, 0x62, 0x63},
         "00: 61 62 63                " // three slots, then five slots of three blanks
         " abc     \n"},
        {counting(8), "00: 00 01 02 03 04 05 06 07  ........\n"},
        {{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49},
         "00: 41 42 43 44 45 46 47 48  ABCDEFGH\n"
         "08: 49                       I       \n"},
        // Printable means 0x20 to 0x7E inclusive.
        {{0x1F, 0x20, 0x7E, 0x7F, 0x80, 0x00, 0xFF, 0x7A},
         "00: 1f 20 7e 7f 80 00 ff 7a  . ~....z\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(dump(c.bytes), c.text);
    }
}

// The width depends on the count, not on the last offset: 256 bytes end at line f8, yet get four
// digits. Line length is digits + 2 + 24 + 1 + 8, which gives 37, 39 and 43.
TEST(Hexdump, OffsetWidthFollowsTotalCount)
{
    const struct {
        size_t count;
        const char *first_line_start;
        const char *last_line_start;
        size_t line_length; // without the line end
    } cases[] = {
        {255, "00: 00 01", "f8: f8 f9 fa fb fc fd fe   ", 37},
        {256, "0000: 00 01", "00f8: f8 f9 fa fb fc fd fe ff ", 39},
        {65535, "0000: 00 01", "fff8: f8 f9 fa fb fc fd fe   ", 39},
        {65536, "00000000: 00 01", "0000fff8: f8 f9 fa fb fc fd fe ff ", 43},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<std::string> lines = lines_of(dump(counting(c.count)));
        ASSERT_EQ(lines.size(), (c.count + 7) / 8);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(lines.front().rfind(c.first_line_start, 0), 0u) << lines.front();
        EXPECT_EQ(lines.back().rfind(c.last_line_start, 0), 0u) << lines.back();
        for (const std::string &line : lines)
            ASSERT_EQ(line.size(), c.line_length) << line;
    }
}

} // namespace
