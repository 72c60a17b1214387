// Virtual clocks for runs that must repeat exactly (the fuzz targets', the station's soak): every
// run sees the same times, and no run waits for a real pause.
// - VirtualTime: a clock of its own for the thread that runs a scripted upgrade: its reboot
//   pauses and device searches (and the simulated device's timing) take no real time. Other
//   threads (the fuzzer's own) keep their clock.
// - LockstepClock: for a run of several threads (the station and its jobs): they run one at a
//   time, and its time moves on only when every one of them waits on it.
#pragma once

#include "support/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_clocks
{

// A virtual clock that stops the program when a run's time passes an hour: no upgrade waits that
// long, so such a run holds a wait that never ends.
class RunawayGuardClock : public virtual_clock
{
  public:
    RunawayGuardClock();
    void sleep_us(int64_t span_us) override;
};

class VirtualTime
{
  public:
    VirtualTime();  // starts the calling thread's clock at a fixed time
    ~VirtualTime(); // back to the clock it had
    VirtualTime(const VirtualTime &) = delete;
    VirtualTime &operator=(const VirtualTime &) = delete;

    // Virtual microseconds since this object was made.
    int64_t elapsed_us();

  private:
    RunawayGuardClock clock_;
    clock_scope scope_;
    int64_t start_us_;
};

// A clock whose threads (the one that made it, and those started through clock_thread) run one
// at a time; the others wait on it, in a sleep or a poll. When the running one waits too, the
// next to run is chosen in a fixed order: a thread just started (in the order they were
// started), else the first whose descriptors are ready, else the alarm or the sleeper due
// first, the clock moving to its time. So a run depends on its input alone. A run in which
// every thread waits for ever, or whose time passes an hour, is stopped: `on_stuck` is told why
// (from the thread that found it), then the program aborts.
class LockstepClock : public pell_clock
{
  public:
    explicit LockstepClock(std::function<void(const std::string &why)> on_stuck = nullptr);
    int64_t now_us() override;
    void sleep_us(int64_t span_us) override;
    int poll(struct pollfd *fds, nfds_t count, int timeout_ms) override;
    uint64_t thread_starting() override;
    void thread_begin(uint64_t ticket) override;
    void thread_end() override;
    // Runs `action` when the clock reaches `at_us` (on the thread that hands over the turn then);
    // it must not wait on the clock.
    void at_us(int64_t at_us, std::function<void()> action);
    // Microseconds since the clock was made.
    int64_t elapsed_us();

  private:
    struct waiter {
        int64_t until;                  // never_us: only its descriptors wake it
        struct pollfd *fds = nullptr;   // a poll's, else null
        nfds_t count = 0;
        bool go = false;
    };
    struct alarm {
        int64_t at;
        uint64_t order;
        std::function<void()> action;
    };
    static constexpr int64_t never_us = INT64_MAX;

    void wait_turn(std::unique_lock<std::mutex> &lock, waiter *self);
    void hand_over(std::unique_lock<std::mutex> &lock);
    bool run_due_alarm(std::unique_lock<std::mutex> &lock, const waiter *sleeper);
    void stuck(const std::string &why);

    std::function<void(const std::string &)> on_stuck_;
    const int64_t start_us_;
    std::atomic<int64_t> now_;
    std::mutex mutex_;                 // guards the rest
    std::condition_variable turn_;
    std::vector<waiter *> waiters_;    // in the order they began to wait
    std::vector<alarm> alarms_;
    uint64_t alarms_made_ = 0;
    uint64_t tickets_ = 0;             // threads started so far
    uint64_t begun_ = 0;               // of which this many have begun
    uint64_t starter_turn_ = UINT64_MAX; // the ticket whose thread may begin
};

} // namespace test_clocks
