/*
 * Supplies simulated time to test runs and aborts a run whose time passes an hour.
 * RunawayGuardClock, used through VirtualTime, serves one thread. LockstepClock serves several: a
 * thread that sleeps, waits in a poll or ends reaches hand_over(), which picks the one to run next
 * while the rest stay blocked on turn_. A new thread needs a ticket from thread_starting() before
 * thread_begin() can wait for its turn. mutex_ guards this bookkeeping, while the time itself is
 * atomic and is read without it.
 */
#include "virtual_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr int64_t kStartUs = 1700000000LL * 1000000; // a fixed time: runs repeat exactly
constexpr int64_t kRunawayUs = 3600LL * 1000000;

const char *const kRunaway = "an hour passed in one run: a wait that never ends";

[[noreturn]] void give_up(const char *why)
{
    std::fprintf(stderr, "virtual clock: %s\n", why);
    std::abort();
}

} // namespace

namespace test_clocks
{

RunawayGuardClock::RunawayGuardClock() : virtual_clock(kStartUs) {}

void RunawayGuardClock::sleep_us(int64_t span_us)
{
    virtual_clock::sleep_us(span_us);
    if (now_us() - kStartUs > kRunawayUs)
        give_up(kRunaway);
}

LockstepClock::LockstepClock(std::function<void(const std::string &)> on_stuck)
    : on_stuck_(std::move(on_stuck)), start_us_(kStartUs), now_(kStartUs)
{
}

int64_t LockstepClock::now_us()
{
    return now_.fetch_add(1) + 1; // a loop that only watches the clock still ends
}

int64_t LockstepClock::elapsed_us()
{
    return now_.load() - start_us_;
}

void LockstepClock::sleep_us(int64_t span_us)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative span counts as zero, but the thread still gives up its turn.
    waiter self{now_.load() + std::max<int64_t>(span_us, 0)};
    wait_turn(lock, &self);
}

int LockstepClock::poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    // Ready descriptors, an error or a zero timeout return at once, without giving up the turn.
    const int ready = ::poll(fds, count, 0);
    if (ready != 0 || timeout_ms == 0)
        return ready;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        waiter self{timeout_ms < 0 ? never_us : now_.load() + int64_t(timeout_ms) * 1000, fds,
                    count};
        wait_turn(lock, &self);
    }
    return ::poll(fds, count, 0);
}

uint64_t LockstepClock::thread_starting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_++;
}

void LockstepClock::thread_begin(uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return starter_turn_ == ticket; });
    // UINT64_MAX matches no ticket, so no other starter gets in. With tickets 0 and 1 handed out,
    // ticket 0 raises begun_ to 1, and the next hand-over lets ticket 1 in.
    starter_turn_ = UINT64_MAX;
    ++begun_;
}

void LockstepClock::thread_end()
{
    std::unique_lock<std::mutex> lock(mutex_);
    hand_over(lock);
}

void LockstepClock::at_us(int64_t at, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    alarms_.push_back(alarm{at, alarms_made_++, std::move(action)});
}

// The running thread waits as `self` says and hands the turn over; returns on its next turn.
void LockstepClock::wait_turn(std::unique_lock<std::mutex> &lock, waiter *self)
{
    // Registered before the hand-over so that the caller can be chosen itself: a lone sleeper gets
    // its turn straight back.
    waiters_.push_back(self);
    hand_over(lock);
    turn_.wait(lock, [&] { return self->go; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
    if (now_.load() - start_us_ > kRunawayUs)
        stuck(kRunaway);
}

// Chooses the next thread to run and lets it go; the alarms due before it run on the way.
void LockstepClock::hand_over(std::unique_lock<std::mutex> &lock)
{
    for (;;) {
        if (begun_ < tickets_) {
            starter_turn_ = begun_;
            turn_.notify_all();
            return;
        }
        for (waiter *w : waiters_) {
            if (w->fds && ::poll(w->fds, w->count, 0) > 0) {
                w->go = true;
                turn_.notify_all();
                return;
            }
        }
        waiter *first = nullptr;
        for (waiter *w : waiters_)
            if (w->until != never_us && (!first || w->until < first->until))
                first = w;
        // At equal times the alarm goes first: with sleepers due at 300 and 500 and an alarm at
        // 300, the alarm runs before the first sleeper. The loop then chooses afresh, since the
        // action may have made a descriptor ready.
        if (run_due_alarm(lock, first))
            continue;
        if (!first)
            stuck("every thread waits for something that nothing will do");
        int64_t now = now_.load();
        // Time only moves forward: a deadline that readings of the clock have already passed
        // leaves it as it is.
        while (now < first->until && !now_.compare_exchange_weak(now, first->until)) {
        }
        first->go = true;
        turn_.notify_all();
        return;
    }
}

// Runs the first alarm due no later than `sleeper` wakes (any, without one); false when none.
bool LockstepClock::run_due_alarm(std::unique_lock<std::mutex> &lock, const waiter *sleeper)
{
    auto due = alarms_.end();
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it)
        if (due == alarms_.end() || it->at < due->at || (it->at == due->at && it->order < due->order))
            due = it;
    if (due == alarms_.end() || (sleeper && due->at > sleeper->until))
        return false;
    // Taken off the list first and run unlocked, because the action may call at_us(), which locks
    // mutex_ and can reallocate alarms_.
    alarm taken = std::move(*due);
    alarms_.erase(due);
    int64_t now = now_.load();
    while (now < taken.at && !now_.compare_exchange_weak(now, taken.at)) {
    }
    lock.unlock();
    taken.action();
    lock.lock();
    return true;
}

void LockstepClock::stuck(const std::string &why)
{
    // The callers hold mutex_, so on_stuck_ must not wait on this clock or set an alarm: it would
    // deadlock.
    if (on_stuck_)
        on_stuck_(why);
    give_up(why.c_str());
}

// scope_ uses clock_, so the clock is declared first: it is built before the scope and destroyed
// after it.
VirtualTime::VirtualTime() : scope_(clock_), start_us_(clock_.now_us()) {}

VirtualTime::~VirtualTime() = default;

int64_t VirtualTime::elapsed_us()
{
    return clock_.now_us() - start_us_;
}

} // namespace test_clocks
