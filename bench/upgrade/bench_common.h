// What the upgrade benchmarks share: the image size and the clocks they read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

constexpr uint32_t BENCH_IMAGE_SIZE = 56 * 1024;

// Seconds on `clock` (CLOCK_MONOTONIC for wall time, CLOCK_PROCESS_CPUTIME_ID for CPU time).
inline double seconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Writes an image of `size` bytes for benchmark `name` into /tmp (which the caller removes) and
// returns its path. With `version`, the image carries the marker from which the simulated
// firmware takes its version. Exits the benchmark when the file cannot be written.
inline std::string write_bench_image(const char *name, size_t size, const char *version = nullptr)
{
    const std::string path = "/tmp/pell_bench_" + std::string(name) + "_" +
                             std::to_string(getpid()) + ".bin";
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + 7);
    if (version) {
        const std::string marker = std::string("PELLX2-VERSION=") + version;
        std::copy(marker.begin(), marker.end(), image.begin() + 16);
        image[16 + marker.size()] = 0;
    }
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || fwrite(image.data(), 1, image.size(), file) != image.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
    return path;
}
