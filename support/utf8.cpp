/*
 * Turns UTF-8 into code points and back, and measures or cuts text by character. Decoding takes
 * the length and first bits from the lead byte, adds six bits per continuation byte, then checks
 * the finished value. Measuring and cutting decode nothing: they count bytes that are not
 * continuation bytes.
 */
#include "support/utf8.h"

namespace
{

bool is_valid_code_point(uint32_t cp)
{
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// The length of the sequence that `lead` begins and the bits it carries; 0 for a byte that
// cannot begin one.
size_t sequence_length(uint8_t lead, uint32_t *bits)
{
    if (lead < 0x80) {
        *bits = lead;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        *bits = lead & 0x1F;
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        *bits = lead & 0x0F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        *bits = lead & 0x07;
        return 4;
    }
    return 0;
}

bool continues_character(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

uint32_t utf8_decode(const uint8_t *text, size_t size, size_t *used)
{
    uint32_t cp = 0;
    const size_t length = size > 0 ? sequence_length(text[0], &cp) : 0;
    // Checked before the loop, so a cut-short sequence is never read past `size`.
    if (length == 0 || length > size)
        return UTF8_MALFORMED;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return UTF8_MALFORMED;
        cp = (cp << 6) | (text[i] & 0x3F);
    }
    // Indexed by length, to catch overlong forms: E0 80 80 gives 0, below 0x800.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || !is_valid_code_point(cp))
        return UTF8_MALFORMED;
    *used = length;
    return cp;
}

// Checks nothing itself; callers keep out surrogates and values above 0x10FFFF.
void utf8_append(std::string *out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9.
        out->push_back(char(0xC0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (cp >> 18)));
        out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

size_t utf8_columns(const std::string &text)
{
    size_t columns = 0;
    for (char byte : text)
        columns += continues_character(byte) ? 0 : 1;
    return columns;
}

std::string utf8_cut_to_columns(const std::string &text, size_t columns)
{
    size_t characters = 0;
    // Cuts where character `columns` + 1 begins, so the last kept character retains its
    // continuation bytes.
    for (size_t at = 0; at < text.size(); ++at)
        if (!continues_character(text[at]) && characters++ == columns)
            return text.substr(0, at);
    return text;
}
