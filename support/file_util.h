// Whole-file reading and writing, and a hex dump.
#pragma once

#include <cstdint>
#include <cstdio>

// Reads the file at `path` into a new malloc'd buffer of size + 1 bytes stored in *out.
// Returns the size, -14 (EFAULT) or -12 (ENOMEM). The caller frees *out after success.
int64_t file_to_buf(const char *path, uint8_t **out, const char *mode);

// Size of the readable regular file at `path`, without reading it; -14 (EFAULT) when it cannot
// be opened or measured, with the message file_to_buf would give.
int64_t file_size(const char *path);

// Writes `len` bytes to the file at `path` opened with `mode`. Returns len or -9 (EBADF).
int64_t buf_to_file(const char *path, const uint8_t *data, uint64_t len, const char *mode);

// Offset, hex and printable columns, eight bytes a line.
void hexdump(FILE *stream, const uint8_t *data, uint64_t count);
