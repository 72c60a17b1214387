// The hot-plug events of the simulated bus, in place of the libudev monitor: every arrival and
// departure the bus takes note of is queued on each open monitor, whose pipe then reads ready.
// On the real clock a timer thread ends each reboot when it is due, as a real device comes back
// by itself: an arrival is told even when nobody looks at the bus.
#include "device/hotplug.h"
#include "sim/bus.h"
#include "support/clock.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace pellsim::detail;

struct hotplug_monitor {
    int pipe_fds[2] = {-1, -1};
    std::deque<hotplug_event> waiting; // guarded by monitors_mutex
};

namespace
{

// Taken inside the bus's mutex (the hook runs there), never the other way round.
std::mutex monitors_mutex;
std::vector<hotplug_monitor *> monitors; // guarded by monitors_mutex

// The reboot timer; guarded by the bus's mutex. Never destroyed: a program that ends while a
// monitor is open (on a signal, say) must not meet a joinable thread in a static destructor.
std::condition_variable &departures = *new std::condition_variable; // a reboot may have begun
std::thread &timer = *new std::thread;
uint64_t timer_generation = 0; // a timer runs while it is the one of the current generation

std::optional<TimePoint> next_return(Bus &b)
{
    std::optional<TimePoint> next;
    for (const auto &device : b.devices) {
        const auto back = Bus::slot(*device).model.pending_return();
        if (back && (!next || back->at < *next))
            next = back->at;
    }
    return next;
}

void run_timer(uint64_t generation)
{
    clock_scope real(real_clock());
    std::unique_lock<std::mutex> lock(bus().mutex);
    while (timer_generation == generation) {
        bus().advance(sim_now());
        if (const std::optional<TimePoint> next = next_return(bus()))
            departures.wait_until(lock, *next);
        else
            departures.wait(lock);
    }
}

void wake(hotplug_monitor *monitor)
{
    const char byte = 1;
    if (write(monitor->pipe_fds[1], &byte, 1) < 0) {
        // A full pipe is readable already.
    }
}

void on_presence(const DeviceSlot &slot, bool on_bus)
{
    if (!on_bus)
        departures.notify_all();
    hotplug_event event = {};
    event.added = on_bus ? 1 : 0;
    snprintf(event.location, sizeof event.location, "%s", slot.location.c_str());
    std::lock_guard<std::mutex> lock(monitors_mutex);
    for (hotplug_monitor *monitor : monitors) {
        monitor->waiting.push_back(event);
        wake(monitor);
    }
}

bool open_pipe(hotplug_monitor *monitor)
{
    if (pipe2(monitor->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    return true;
}

} // namespace

hotplug_monitor *hotplug_open(void)
{
    auto *monitor = new hotplug_monitor;
    if (!open_pipe(monitor)) {
        delete monitor;
        return nullptr;
    }
    std::lock_guard<std::mutex> bus_lock(bus().mutex);
    bus().presence_hook = on_presence;
    std::lock_guard<std::mutex> lock(monitors_mutex);
    monitors.push_back(monitor);
    if (!timer.joinable() && current_clock().is_real()) {
        timer = std::thread(run_timer, timer_generation);
    }
    return monitor;
}

int hotplug_fd(const hotplug_monitor *monitor)
{
    return monitor ? monitor->pipe_fds[0] : -1;
}

int hotplug_read(hotplug_monitor *monitor, hotplug_event *event)
{
    if (!monitor)
        return 0;
    std::lock_guard<std::mutex> lock(monitors_mutex);
    char bytes[64];
    while (read(monitor->pipe_fds[0], bytes, sizeof bytes) > 0) {
    }
    if (monitor->waiting.empty())
        return 0;
    *event = monitor->waiting.front();
    monitor->waiting.pop_front();
    if (!monitor->waiting.empty())
        wake(monitor); // still readable for the next poll
    return 1;
}

void hotplug_close(hotplug_monitor *monitor)
{
    if (!monitor)
        return;
    std::thread stopped;
    {
        std::lock_guard<std::mutex> bus_lock(bus().mutex);
        std::lock_guard<std::mutex> lock(monitors_mutex);
        monitors.erase(std::remove(monitors.begin(), monitors.end(), monitor), monitors.end());
        if (monitors.empty() && timer.joinable()) {
            ++timer_generation;
            departures.notify_all();
            stopped = std::move(timer);
        }
    }
    if (stopped.joinable())
        stopped.join();
    close(monitor->pipe_fds[0]);
    close(monitor->pipe_fds[1]);
    delete monitor;
}
