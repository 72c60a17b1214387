#include "support/safe_text.h"
#include "support/utf8.h"

#include <cstdint>
#include <cstdio>

namespace
{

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

// A code point shown as itself, or escaped when a terminal would act on it.
void append_shown(std::string *out, uint32_t cp)
{
    if (is_obeyed(cp) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        append_escape(out, cp);
    else
        utf8_append(out, cp);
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
        const uint32_t cp = utf8_decode(bytes + at, size - at, &used);
        if (cp == UTF8_MALFORMED)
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
