// Hex text <-> bytes for the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Parses hex digits, ignoring spaces. Returns exactly as many bytes as the text holds, so a
// read past the end of the result is caught by the address sanitizer.
inline std::vector<uint8_t> hex_bytes(const std::string &text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return std::vector<uint8_t>(out.begin(), out.end()); // allocates exactly out.size()
}

inline std::string hex_text(const uint8_t *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        if (i > 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

inline std::string hex_text(const std::vector<uint8_t> &bytes)
{
    return hex_text(bytes.data(), bytes.size());
}

// Normalises a hex text to the form hex_text writes.
inline std::string hex_norm(const std::string &text)
{
    return hex_text(hex_bytes(text));
}
