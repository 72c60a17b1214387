// UTF-8 read and written once for the whole program: the safe text decodes with it, and every
// terminal view measures and cuts its lines with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What utf8_decode returns for a malformed sequence.
constexpr uint32_t UTF8_MALFORMED = 0xFFFFFFFF;

// The code point of the well-formed sequence at `text` (`size` bytes left), its length in *used;
// UTF8_MALFORMED for an overlong, surrogate, out-of-range or cut-short one (*used untouched).
uint32_t utf8_decode(const uint8_t *text, size_t size, size_t *used);
// Appends `cp` to *out as UTF-8.
void utf8_append(std::string *out, uint32_t cp);
// The columns `text` takes on a terminal, each character one column (text made safe has no
// control or invisible character left).
size_t utf8_columns(const std::string &text);
// `text` cut to at most `columns` characters, never inside one.
std::string utf8_cut_to_columns(const std::string &text, size_t columns);
