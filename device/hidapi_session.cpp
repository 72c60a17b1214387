/*
 * Starts hidapi on the first bus hold and again after a shutdown, with a flag and a handle count
 * guarded by one mutex.
 */
#include "device/hidapi_session.h"

#include <hidapi/hidapi.h>

pell_mutex hidapi_bus_mutex;

namespace
{

bool started PELL_GUARDED_BY(hidapi_bus_mutex) = false;
int open_handles PELL_GUARDED_BY(hidapi_bus_mutex) = 0;

} // namespace

hidapi_bus_hold::hidapi_bus_hold()
{
    hidapi_bus_mutex.lock();
    if (!started) {
        hid_init();
        started = true;
    }
}

hidapi_bus_hold::~hidapi_bus_hold()
{
    hidapi_bus_mutex.unlock();
}

void hidapi_handle_opened(void)
{
    ++open_handles;
}

void hidapi_handle_closed(void)
{
    pell_lock lock(hidapi_bus_mutex);
    // With the count already 0, a close changes nothing, so it cannot go negative.
    if (open_handles > 0 && --open_handles == 0 && started) {
        hid_exit();
        started = false;
    }
}
