// What the upgrade benchmarks share: the image size and the clocks they read.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t BENCH_IMAGE_SIZE = 56 * 1024;

// Seconds on `clock` (CLOCK_MONOTONIC for wall time, CLOCK_PROCESS_CPUTIME_ID for CPU time).
inline double seconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
