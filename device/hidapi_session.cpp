#include "device/hidapi_session.h"

#include <hidapi/hidapi.h>

namespace
{

std::mutex bus_mutex;
bool started = false; // guarded by bus_mutex
int open_handles = 0; // guarded by bus_mutex

} // namespace

std::unique_lock<std::mutex> hidapi_bus(void)
{
    std::unique_lock<std::mutex> lock(bus_mutex);
    if (!started) {
        hid_init();
        started = true;
    }
    return lock;
}

void hidapi_handle_opened(void)
{
    ++open_handles;
}

void hidapi_handle_closed(void)
{
    std::lock_guard<std::mutex> lock(bus_mutex);
    if (open_handles > 0 && --open_handles == 0 && started) {
        hid_exit();
        started = false;
    }
}
