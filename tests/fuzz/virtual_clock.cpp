/*
 * Puts the calling thread on simulated time that starts at one fixed instant, and aborts the
 * process once sleeps have carried it more than an hour past that.
 */
#include "virtual_clock.h"

#include <cstdio>
#include <cstdlib>

namespace
{

constexpr int64_t kStartUs = 1700000000LL * 1000000; // a fixed time: runs repeat exactly
constexpr int64_t kRunawayUs = 3600LL * 1000000;

} // namespace

namespace device_fuzz
{

RunawayGuardClock::RunawayGuardClock() : virtual_clock(kStartUs) {}

void RunawayGuardClock::sleep_us(int64_t span_us)
{
    virtual_clock::sleep_us(span_us);
    if (now_us() - kStartUs > kRunawayUs) {
        std::fputs("virtual clock: an hour passed in one run: a wait that never ends\n", stderr);
        std::abort();
    }
}

// Members are built in declaration order, so the clock exists before the scope takes it and
// outlives it.
VirtualTime::VirtualTime() : scope_(clock_), start_us_(clock_.now_us()) {}

VirtualTime::~VirtualTime() = default;

int64_t VirtualTime::elapsed_us()
{
    return clock_.now_us() - start_us_;
}

} // namespace device_fuzz
