// hidapi as one process-wide session: started once, shut down only when no handle is left,
// and with enumeration and opening serialised (hidapi's enumeration is not thread-safe).
// Reads and writes on open handles need none of this and run in parallel.
#pragma once

#include "support/thread_safety.h"

// The bus: held for one enumeration and the opens that follow it.
extern pell_mutex hidapi_bus_mutex;

// Holds the bus for its own life; starts hidapi if needed.
class PELL_SCOPED_CAPABILITY hidapi_bus_hold
{
  public:
    hidapi_bus_hold() PELL_ACQUIRE(hidapi_bus_mutex);
    ~hidapi_bus_hold() PELL_RELEASE();
    hidapi_bus_hold(const hidapi_bus_hold &) = delete;
    hidapi_bus_hold &operator=(const hidapi_bus_hold &) = delete;
};

// Counts a handle opened while the bus was held.
void hidapi_handle_opened(void) PELL_REQUIRES(hidapi_bus_mutex);
// Uncounts a closed handle; the last one shuts hidapi down.
void hidapi_handle_closed(void) PELL_EXCLUDES(hidapi_bus_mutex);
