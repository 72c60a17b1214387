// Hot-plug events of hidraw nodes: a descriptor to poll and the events read from it. Part of the
// platform layer (next to usb_identity.h): Linux answers through a libudev monitor, the
// simulated bus through its own queue, so that nothing has to list the bus to learn of a change.
#pragma once

#include "device/device.h"

#include <memory>

struct hotplug_monitor;

// One node came or went, and the USB location of the device behind it ("" when unknown).
struct hotplug_event {
    int added; // 1: the node appeared; 0: it went away
    char location[DEV_LOCATION_MAX];
};

// Starts watching hidraw nodes; null when the platform cannot tell of them.
hotplug_monitor *hotplug_open(void);
// A descriptor that is readable while events wait to be read.
int hotplug_fd(const hotplug_monitor *monitor);
// Takes the next waiting event into `event` without blocking: 1, or 0 when none waits.
int hotplug_read(hotplug_monitor *monitor, hotplug_event *event);
// Stops watching and frees the monitor (null is fine).
void hotplug_close(hotplug_monitor *monitor);

// Closes its monitor when it goes.
struct hotplug_closer {
    void operator()(hotplug_monitor *monitor) const { hotplug_close(monitor); }
};
using hotplug_owner = std::unique_ptr<hotplug_monitor, hotplug_closer>;
