// The virtual clock that the test programs run on (see virtual_clock_main.cpp): no test waits
// for a real reboot pause or time-out, and a test can make something happen "800 ms later" on
// the same timeline.
#pragma once

#include "support/clock.h"

#include <chrono>
#include <functional>

// The process's virtual clock.
virtual_clock &test_clock();

// Now on the calling thread's clock, for spans a test measures.
inline std::chrono::microseconds test_now()
{
    return std::chrono::microseconds(clock_now_us());
}

// Runs `action` once `ms` milliseconds of the test's time have passed.
inline void after_test_ms(int ms, std::function<void()> action)
{
    test_clock().after_us(int64_t(ms) * 1000, std::move(action));
}
