#include "cli_wait.h"

#include "cli_signals.h"
#include "device/hotplug.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <poll.h>

namespace
{

using clock_type = std::chrono::steady_clock;
// Between hot-plug events the bus is listed again this often, in case an event was missed.
constexpr int relist_interval_ms = 1000;

// Only an empty bus or a selector that matched none is worth waiting for.
bool waitable(selection_result selection)
{
    return selection == SELECT_NONE_ON_BUS || selection == SELECT_NO_MATCH;
}

// Milliseconds left until `deadline` for poll(), -1 without one.
int poll_timeout(bool endless, clock_type::time_point deadline)
{
    if (endless)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? int(std::min<long long>(left.count(), 1 << 30)) : 0;
}

void drain_events(hotplug_monitor *monitor)
{
    hotplug_event event;
    while (hotplug_read(monitor, &event) == 1) {
    }
}

} // namespace

wait_result wait_for_selection(const cli_selector &selector, double seconds,
                               std::vector<bus_device> *devices,
                               std::vector<dev_listing> *chosen, selection_result *selection)
{
    cli_signals_install();
    // Watching starts before the first listing, so that no arrival falls between the two.
    hotplug_owner monitor(hotplug_open());
    const bool endless = std::isinf(seconds);
    const auto deadline =
        clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(endless ? 0 : seconds));
    while (true) {
        if (!list_bus(devices))
            return WAIT_UNWATCHABLE;
        *selection = select_devices(*devices, selector, chosen);
        if (!waitable(*selection))
            return WAIT_CHOSEN;
        if (!monitor)
            return WAIT_UNWATCHABLE;
        if (cli_signal_count() > 0)
            return WAIT_INTERRUPTED;
        const int timeout = poll_timeout(endless, deadline);
        if (timeout == 0)
            return WAIT_TIMED_OUT;
        struct pollfd fds[2] = {{hotplug_fd(monitor.get()), POLLIN, 0},
                                {cli_signal_fd(), POLLIN, 0}};
        poll(fds, 2, timeout < 0 ? relist_interval_ms : std::min(timeout, relist_interval_ms));
        drain_events(monitor.get());
    }
}
