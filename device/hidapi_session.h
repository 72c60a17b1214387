// hidapi as one process-wide session: started once, shut down only when no handle is left,
// and with enumeration and opening serialised (hidapi's enumeration is not thread-safe).
// Reads and writes on open handles need none of this and run in parallel.
#pragma once

#include <mutex>

// Holds the bus for one enumeration and the opens that follow it; starts hidapi if needed.
std::unique_lock<std::mutex> hidapi_bus(void);
// Counts a handle opened while the bus was held.
void hidapi_handle_opened(void);
// Uncounts a closed handle; the last one shuts hidapi down.
void hidapi_handle_closed(void);
