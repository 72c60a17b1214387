// A firmware image file read once: opened once, checked on that descriptor, read whole, so that
// the bytes checked, hashed and written are the same bytes whatever happens to the file later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest image read; the device's application area is far smaller, and a larger file is
// refused before any byte of it is read.
constexpr uint64_t UPGRADE_IMAGE_MAX = 16u * 1024 * 1024;

// Reads the regular file at `path` (1..UPGRADE_IMAGE_MAX bytes) into `bytes`. 0; -9 when it
// cannot be opened or read, or is not a regular file; -1 when it is empty or too large. On a
// failure `reason` holds why, in words.
int upgrade_read_image(const char *path, std::vector<uint8_t> *bytes, char *reason,
                       size_t reason_size);
