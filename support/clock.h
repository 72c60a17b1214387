// Time through one seam: what time it is and how to wait. The product runs on the real
// (monotonic) clock; a test or a fuzz target installs a virtual one, for a thread or for the
// whole process, whose sleep moves its time on at once, so that no test waits for a real pause.
#pragma once

#include "support/thread_safety.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

// A source of time in microseconds on a monotonic scale.
class pell_clock
{
  public:
    virtual ~pell_clock() = default;
    // Microseconds since an arbitrary start that stays fixed for the clock's life.
    virtual int64_t now_us() = 0;
    // Returns once `span_us` microseconds have passed on this clock (at once for 0 or less).
    virtual void sleep_us(int64_t span_us) = 0;
    // True for a clock whose time passes by itself (the real one).
    virtual bool is_real() const { return false; }
    // Waits until one of `fds` is ready or `timeout_ms` passed on this clock (-1: no time
    // limit); as poll(2).
    virtual int poll(struct pollfd *fds, nfds_t count, int timeout_ms);
    // Told on the starting thread that a thread on this clock is about to start; the ticket
    // that thread hands to thread_begin.
    virtual uint64_t thread_starting() { return 0; }
    // First thing on the new thread: a clock that runs its threads one at a time waits here
    // for its turn.
    virtual void thread_begin(uint64_t ticket) { (void)ticket; }
    // Last thing on that thread.
    virtual void thread_end() {}
};

// The clock of the calling thread: its own when one is installed, else the process's default,
// else the real clock.
pell_clock &current_clock(void);
// Now on the calling thread's clock, in microseconds.
int64_t clock_now_us(void);
// Sleeps `span_us` microseconds on the calling thread's clock.
void clock_sleep_us(int64_t span_us);
// 1 once `span_us` microseconds passed on the calling thread's clock since `start_us`, else 0.
int clock_elapsed(int64_t start_us, int64_t span_us);
// poll(2) on the calling thread's clock: the real clock waits in the kernel, a virtual one by
// its own time.
int clock_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
// Starts `body` on a new thread that runs on the calling thread's clock (which must outlive it)
// and that the clock knows of.
std::thread clock_thread(std::function<void()> body);

// The real, monotonic clock.
pell_clock &real_clock(void);
// Makes `clock` the clock of every thread that has none of its own; null: the real clock.
// Meant for a test program's start, before its threads run.
void clock_set_default(pell_clock *clock);

// Installs `clock` as the calling thread's clock for the life of the object.
class clock_scope
{
  public:
    explicit clock_scope(pell_clock &clock);
    ~clock_scope();
    clock_scope(const clock_scope &) = delete;
    clock_scope &operator=(const clock_scope &) = delete;

  private:
    pell_clock *saved_;
};

// A clock that stands still until someone sleeps on it; a sleep moves it on at once. Safe to
// share between threads (a sleep moves it to its own end unless another already moved it past).
// Each reading moves it on by one microsecond so that a loop that only watches the clock still
// ends. An alarm set on it runs on the thread whose sleep moves the time past it, in the order of
// their times: what a test would do "800 ms later" happens at that point of the virtual timeline,
// with no thread of its own.
class virtual_clock : public pell_clock
{
  public:
    explicit virtual_clock(int64_t start_us = 1000000);
    int64_t now_us() override;
    void sleep_us(int64_t span_us) override;
    // Ready descriptors at once; else sleeps out the time-out. Without one, waits in real time:
    // only another thread can make a descriptor ready then.
    int poll(struct pollfd *fds, nfds_t count, int timeout_ms) override;
    // Runs `action` once the clock passes `span_us` from now (on the sleeping thread).
    void after_us(int64_t span_us, std::function<void()> action);
    // Drops the alarms not yet run.
    void cancel_alarms();

  private:
    struct alarm {
        int64_t at;
        std::function<void()> action;
    };
    bool take_due_alarm(int64_t now, alarm *due);

    std::atomic<int64_t> now_; // atomic: threads share the clock
    pell_mutex alarms_mutex_;
    std::vector<alarm> alarms_ PELL_GUARDED_BY(alarms_mutex_);
};
