// The firmware image as the command line checks and reports it, before any device is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The image read once: these bytes are the ones hashed, reported and written to every device.
struct image_info {
    std::string path;
    uint64_t size = 0;
    std::string sha256; // lower-case hexadecimal
    std::vector<uint8_t> bytes;
};

// Reads the file at `path` once (a regular file, not empty, not larger than an image can be)
// and hashes those bytes. 0 with `info` filled, or -1 with what is wrong in `reason`.
int inspect_image(const std::string &path, image_info *info, std::string *reason);
