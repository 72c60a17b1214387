// The replacements of gettimeofday and nanosleep behind VirtualTime.
#include "virtual_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>
#include <time.h>

namespace
{

constexpr int64_t kStartUs = 1700000000LL * 1000000; // a fixed date: runs repeat exactly
// Each reading moves the clock on, so that a loop that only watches the clock still ends.
constexpr int64_t kReadingUs = 1;
// No upgrade waits this long; a clock past it belongs to a wait that never ends.
constexpr int64_t kRunawayUs = 3600LL * 1000000;

thread_local bool active = false;
thread_local int64_t now_us = 0;

void advance(int64_t us)
{
    now_us += us;
    if (now_us - kStartUs > kRunawayUs) {
        std::fputs("virtual clock: an hour passed in one run: a wait that never ends\n", stderr);
        std::abort();
    }
}

} // namespace

namespace device_fuzz
{

VirtualTime::VirtualTime()
{
    active = true;
    now_us = kStartUs;
}

VirtualTime::~VirtualTime()
{
    active = false;
}

int64_t VirtualTime::elapsed_us() const
{
    return now_us - kStartUs;
}

} // namespace device_fuzz

// The C library declares the time argument never null.
extern "C" int gettimeofday(struct timeval *tv, void *) noexcept
{
    if (!active) {
        struct timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        tv->tv_sec = real.tv_sec;
        tv->tv_usec = real.tv_nsec / 1000;
        return 0;
    }
    advance(kReadingUs);
    tv->tv_sec = time_t(now_us / 1000000);
    tv->tv_usec = suseconds_t(now_us % 1000000);
    return 0;
}

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (!request || request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec > 999999999) {
        errno = EINVAL;
        return -1;
    }
    if (!active) {
        const int error = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
        if (error == 0)
            return 0;
        errno = error;
        return -1;
    }
    advance(int64_t(request->tv_sec) * 1000000 + request->tv_nsec / 1000);
    if (remaining)
        *remaining = timespec{0, 0};
    return 0;
}
