#include "support/safe_text.h"

#include <cstdint>
#include <cstdio>

namespace
{

constexpr uint32_t no_code_point = 0xFFFFFFFF;

struct code_range {
    uint32_t first, last;
};

// Unicode's format characters (general category Cf, Unicode 15): invisible or nearly so, they
// would let two different texts look alike (a zero-width space, a soft hyphen, a byte order mark).
const code_range format_characters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format_character(uint32_t cp)
{
    for (const code_range &range : format_characters)
        if (cp >= range.first && cp <= range.last)
            return true;
    return false;
}

// Characters a terminal or a title acts on, or that hide: controls, DEL, the separators some
// terminals take for a new line, and the format characters (the bidirectional marks,
// embeddings, overrides and isolates among them).
bool is_obeyed(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           is_format_character(cp);
}

void append_escape(std::string *out, uint32_t cp)
{
    char text[16];
    if (cp < 0x80)
        snprintf(text, sizeof text, "\\x%02x", unsigned(cp));
    else if (cp <= 0xFFFF)
        snprintf(text, sizeof text, "\\u%04x", unsigned(cp));
    else
        snprintf(text, sizeof text, "\\U%08x", unsigned(cp));
    out->append(text);
}

void append_byte_escape(std::string *out, uint8_t byte)
{
    char text[8];
    snprintf(text, sizeof text, "\\x%02x", unsigned(byte));
    out->append(text);
}

void append_utf8(std::string *out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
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

bool is_valid_code_point(uint32_t cp)
{
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// A code point shown as itself, or escaped when a terminal would act on it.
void append_shown(std::string *out, uint32_t cp)
{
    if (is_obeyed(cp) || !is_valid_code_point(cp))
        append_escape(out, cp);
    else
        append_utf8(out, cp);
}

// The length of the sequence that `lead` begins and the bits it carries; 0 for a byte that
// cannot begin one.
size_t sequence_length(uint8_t lead, uint32_t *bits)
{
    if (lead < 0x80) {
        *bits = lead;
        return 1;
    }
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

// The code point of the well-formed sequence at `text`, with its length in *used; no_code_point
// for a malformed one (overlong, a surrogate, past U+10FFFF, cut short).
uint32_t decode_one(const uint8_t *text, size_t size, size_t *used)
{
    uint32_t cp = 0;
    const size_t length = sequence_length(text[0], &cp);
    if (length == 0 || length > size)
        return no_code_point;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return no_code_point;
        cp = (cp << 6) | (text[i] & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || !is_valid_code_point(cp))
        return no_code_point;
    *used = length;
    return cp;
}

} // namespace

std::string safe_text(const char *text, size_t size)
{
    std::string out;
    out.reserve(size);
    const auto *bytes = reinterpret_cast<const uint8_t *>(text);
    size_t at = 0;
    while (at < size) {
        size_t used = 1;
        const uint32_t cp = decode_one(bytes + at, size - at, &used);
        if (cp == no_code_point)
            append_byte_escape(&out, bytes[at]); // not UTF-8: "\xff"
        else
            append_shown(&out, cp);
        at += used;
    }
    return out;
}

std::string safe_text(const std::string &text)
{
    return safe_text(text.data(), text.size());
}

std::string safe_text(const char *text)
{
    return text ? safe_text(std::string(text)) : std::string();
}

std::string safe_wide_text(const wchar_t *text)
{
    std::string out;
    for (; text && *text; ++text)
        append_shown(&out, uint32_t(*text));
    return out;
}
