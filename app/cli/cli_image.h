// The firmware image as the command line checks and reports it, before any device is touched.
#pragma once

#include <cstdint>
#include <string>

struct image_info {
    std::string path;
    uint64_t size = 0;
    std::string sha256; // lower-case hexadecimal
};

// Checks the file at `path` (a readable regular file, not empty, its size measurable) and
// hashes it. 0 with `info` filled, or -1 with what is wrong in `reason`.
int inspect_image(const std::string &path, image_info *info, std::string *reason);
