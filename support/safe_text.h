// Text that came from a device, made safe to show on a terminal or in a window title: anything
// a terminal or a title would obey rather than show is written as an escape, the rest is kept.
#pragma once

#include <cstddef>
#include <string>

// `size` bytes of UTF-8 (or what claims to be) with every C0 and C1 control, DEL, format
// character (bidirectional controls, zero-width and other invisible ones), line or paragraph
// separator and byte that is not UTF-8 escaped ("\x1b", "\u202e", "\u200b").
std::string safe_text(const char *text, size_t size);
// safe_text of a whole string.
std::string safe_text(const std::string &text);
// A zero-terminated text (null: empty) made safe.
std::string safe_text(const char *text);
// A wide text of code points as hidapi gives it (null: empty), as safe UTF-8.
std::string safe_wide_text(const wchar_t *text);
