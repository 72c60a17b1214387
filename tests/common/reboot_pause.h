// The programs' waits that the tests running whole upgrades in real time cut short: the 2 s
// pause after each reset request (their simulated or emulated devices are back within some
// 100 ms), a drain's wait, and the wait for an answer that never comes.
#pragma once

#include <cstdint>

// The environment variables by which a test tells a child program's preloaded library
// (tests/kernel/harness/pause_shim.cpp) how long those waits last, in milliseconds.
constexpr const char *kRebootPauseVariable = "PELL_TEST_REBOOT_PAUSE_MS";
constexpr const char *kDrainWaitVariable = "PELL_TEST_DRAIN_WAIT_MS";
constexpr const char *kReplyWaitVariable = "PELL_TEST_REPLY_WAIT_MS";

// Only the reboot pause sleeps this long (2 s less the time its reset request took).
constexpr int64_t kRebootPauseLeastUs = 1500 * 1000;
constexpr int64_t kRebootPauseMostUs = 2000 * 1000;
// What the tests make of it.
constexpr int kShortRebootPauseMs = 50;

// The span to sleep instead of `asked_us`: `short_us` for the reboot pause, else `asked_us`.
inline int64_t shortened_sleep_us(int64_t asked_us, int64_t short_us)
{
    const bool reboot_pause = asked_us >= kRebootPauseLeastUs && asked_us <= kRebootPauseMostUs;
    return reboot_pause && short_us >= 0 && short_us < asked_us ? short_us : asked_us;
}

// Opening and closing a device drains its input: reads that each wait 100 ms for a report that
// does not come (at least 200 ms per drain, some 1.2 s per upgrade). The emulated devices answer
// within a millisecond or two, so the tests wait this long instead.
constexpr int kDrainWaitMs = 100;
constexpr int kShortDrainWaitMs = 20;

// A request's answer is awaited 10 s per report; rows whose devices never answer may wait less.
constexpr int kReplyWaitMs = 10000;

// The time-out to wait on one descriptor instead of `asked_ms`: `short_drain_ms` for a drain's
// wait, `short_reply_ms` for an answer's (either < 0: as asked), else `asked_ms`. A shorter wait
// where the caller waits for a deadline only wakes it once more.
inline int shortened_wait_ms(int asked_ms, int short_drain_ms, int short_reply_ms)
{
    const int wanted = asked_ms == kDrainWaitMs ? short_drain_ms
                       : asked_ms == kReplyWaitMs ? short_reply_ms
                                                  : -1;
    return wanted >= 0 && wanted < asked_ms ? wanted : asked_ms;
}
