// The platform lookups about a device node, answered from the simulated bus in place of udev.
#include "device/usb_identity.h"
#include "sim/bus.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace pellsim::detail;

int dev_usb_location(const char *path, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    std::string location;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        bus().advance(sim_now());
        const DeviceSlot *s = bus().listed_at(path);
        if (!s)
            return -1;
        location = s->location;
    }
    // A location cut short would name another port: rather none.
    if (location.empty() || location.size() >= size)
        return -1;
    std::memcpy(out, location.c_str(), location.size() + 1);
    return 0;
}

int dev_access_denied(const char *path)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().advance(sim_now());
    const DeviceSlot *s = bus().listed_at(path);
    return s && s->access_denied ? 1 : 0;
}

// A simulated device shares nothing with the real ones, nor with another process's simulation.
const char *dev_lock_scope(void)
{
    static char scope[32];
    static std::once_flag once;
    std::call_once(once, [] { snprintf(scope, sizeof scope, "sim%ld-", long(getpid())); });
    return scope;
}
