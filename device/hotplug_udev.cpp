// Hot-plug events on Linux: a libudev monitor on the hidraw subsystem.
#include "device/hotplug.h"

#include <libudev.h>

#include <cstdio>
#include <poll.h>
#include <cstring>
#include <string>

struct hotplug_monitor {
    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
};

namespace
{

// The USB device in a hidraw node's device path is the component that the interface after it
// starts with: ".../1-4/1-4.2/1-4.2:1.0/0003:20A0:0008.0001/hidraw/hidraw0" gives "1-4.2". Read
// from the path alone, because on removal sysfs no longer holds the parents.
std::string location_in_devpath(const char *devpath)
{
    std::string previous;
    const std::string path = devpath ? devpath : "";
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!previous.empty() && part.compare(0, previous.size() + 1, previous + ":") == 0)
            return previous;
        previous = part;
        start = end + 1;
    }
    return std::string();
}

void fill_event(struct udev_device *device, hotplug_event *event)
{
    const char *action = udev_device_get_action(device);
    event->added = action && strcmp(action, "remove") != 0 ? 1 : 0;
    const std::string location = location_in_devpath(udev_device_get_devpath(device));
    snprintf(event->location, sizeof event->location, "%s",
             location.size() < sizeof event->location ? location.c_str() : "");
}

} // namespace

hotplug_monitor *hotplug_open(void)
{
    auto *watch = new hotplug_monitor;
    watch->udev = udev_new();
    if (watch->udev)
        watch->monitor = udev_monitor_new_from_netlink(watch->udev, "udev");
    if (!watch->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(watch->monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(watch->monitor) < 0) {
        hotplug_close(watch);
        return nullptr;
    }
    return watch;
}

int hotplug_fd(const hotplug_monitor *monitor)
{
    return monitor ? udev_monitor_get_fd(monitor->monitor) : -1;
}

int hotplug_read(hotplug_monitor *monitor, hotplug_event *event)
{
    if (!monitor)
        return 0;
    // Asked first, so that a monitor whose socket blocks cannot hang the caller.
    struct pollfd ready = {udev_monitor_get_fd(monitor->monitor), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0)
        return 0;
    struct udev_device *device = udev_monitor_receive_device(monitor->monitor);
    if (!device)
        return 0;
    fill_event(device, event);
    udev_device_unref(device);
    return 1;
}

void hotplug_close(hotplug_monitor *monitor)
{
    if (!monitor)
        return;
    if (monitor->monitor)
        udev_monitor_unref(monitor->monitor);
    if (monitor->udev)
        udev_unref(monitor->udev);
    delete monitor;
}
