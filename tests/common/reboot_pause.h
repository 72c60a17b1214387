// The programs' 2 s pause after each reset request, as the tests that run whole upgrades in real
// time cut it short: their simulated or emulated devices are back within some 100 ms.
#pragma once

#include <cstdint>

// Only the reboot pause sleeps this long (2 s less the time its reset request took).
constexpr int64_t kRebootPauseLeastUs = 1500 * 1000;
constexpr int64_t kRebootPauseMostUs = 2000 * 1000;
// What the tests make of it.
constexpr int kShortRebootPauseMs = 200;

// The span to sleep instead of `asked_us`: `short_us` for the reboot pause, else `asked_us`.
inline int64_t shortened_sleep_us(int64_t asked_us, int64_t short_us)
{
    const bool reboot_pause = asked_us >= kRebootPauseLeastUs && asked_us <= kRebootPauseMostUs;
    return reboot_pause && short_us >= 0 && short_us < asked_us ? short_us : asked_us;
}
