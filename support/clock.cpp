/*
 * Sends each time call to the clock in force on the calling thread and implements the real and the
 * virtual clock. The free functions look that clock up anew on every call, so a clock_scope takes
 * effect at once and ends with its block. Virtual time is a single atomic counter that only moves
 * forward; sleeping raises it and runs the alarms that fall due on the way.
 */
#include "support/clock.h"

#include <chrono>
#include <thread>

namespace
{

class monotonic_clock : public pell_clock
{
  public:
    int64_t now_us() override
    {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_us(int64_t span_us) override
    {
        if (span_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(span_us));
    }
    bool is_real() const override { return true; }
};

monotonic_clock the_real_clock;
std::atomic<pell_clock *> process_clock{nullptr}; // set before the threads that read it run
thread_local pell_clock *thread_clock = nullptr;

} // namespace

pell_clock &real_clock(void)
{
    return the_real_clock;
}

pell_clock &current_clock(void)
{
    if (thread_clock)
        return *thread_clock;
    pell_clock *shared = process_clock.load();
    return shared ? *shared : the_real_clock;
}

int64_t clock_now_us(void)
{
    return current_clock().now_us();
}

void clock_sleep_us(int64_t span_us)
{
    current_clock().sleep_us(span_us);
}

int clock_elapsed(int64_t start_us, int64_t span_us)
{
    return clock_now_us() - start_us >= span_us ? 1 : 0;
}

int pell_clock::poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    return ::poll(fds, count, timeout_ms);
}

int clock_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    return current_clock().poll(fds, count, timeout_ms);
}

std::thread clock_thread(std::function<void()> body)
{
    // Looked up here, on the starting thread: thread_clock is thread-local and still null on the
    // new one.
    pell_clock &clock = current_clock();
    const uint64_t ticket = clock.thread_starting();
    return std::thread([&clock, ticket, body = std::move(body)] {
        clock_scope scope(clock);
        clock.thread_begin(ticket);
        body();
        clock.thread_end();
    });
}

void clock_set_default(pell_clock *clock)
{
    process_clock.store(clock);
}

// Scopes nest, each putting back what it found, so they must end in reverse order on the thread
// that made them.
clock_scope::clock_scope(pell_clock &clock) : saved_(thread_clock)
{
    thread_clock = &clock;
}

clock_scope::~clock_scope()
{
    thread_clock = saved_;
}

virtual_clock::virtual_clock(int64_t start_us) : now_(start_us) {}

int64_t virtual_clock::now_us()
{
    // Adding 1 to the old value gives every call its own reading, even across threads.
    return now_.fetch_add(1) + 1;
}

void virtual_clock::sleep_us(int64_t span_us)
{
    // Fixed before any alarm runs, so time spent by an action counts towards this sleep. Sleeping
    // 1000 from 5000 with an alarm at 5400 runs it at 5400 and ends at 6000.
    const int64_t end = now_.load() + (span_us > 0 ? span_us : 0);
    // Alarms due on the way run at their own time, before the clock reaches the end.
    alarm due;
    while (take_due_alarm(end, &due)) {
        int64_t now = now_.load();
        // A failed exchange reloads `now`, so the loop stops once another thread has moved the
        // clock far enough, and time never goes back.
        while (now < due.at && !now_.compare_exchange_weak(now, due.at)) {
        }
        // The alarm is already off the list and the mutex released, so the action may call
        // after_us(); a new alarm due by `end` still runs in this sleep.
        due.action();
    }
    int64_t now = now_.load();
    while (now < end && !now_.compare_exchange_weak(now, end)) {
    }
}

int virtual_clock::poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    const int ready = ::poll(fds, count, 0);
    if (ready != 0 || timeout_ms == 0)
        return ready;
    if (timeout_ms < 0)
        return ::poll(fds, count, -1);
    sleep_us(int64_t(timeout_ms) * 1000);
    // An alarm run during the sleep may have made a descriptor ready, so look again.
    return ::poll(fds, count, 0);
}

void virtual_clock::after_us(int64_t span_us, std::function<void()> action)
{
    pell_lock lock(alarms_mutex_);
    // Reads the counter directly, since now_us() would move the time.
    alarms_.push_back(alarm{now_.load() + span_us, std::move(action)});
}

void virtual_clock::cancel_alarms()
{
    pell_lock lock(alarms_mutex_);
    alarms_.clear();
}

bool virtual_clock::take_due_alarm(int64_t until, alarm *due)
{
    pell_lock lock(alarms_mutex_);
    auto first = alarms_.end();
    // The strict comparison lets the alarm added first win among equal times.
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it)
        if (it->at <= until && (first == alarms_.end() || it->at < first->at))
            first = it;
    if (first == alarms_.end())
        return false;
    *due = std::move(*first);
    alarms_.erase(first);
    return true;
}
