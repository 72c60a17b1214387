// Platform lookups about a device node that hidapi lists. They sit apart from discovery so that
// the simulated bus can answer them in place of the kernel (it links its own definitions).
#pragma once

#include <cstddef>

// USB location of the device behind hidapi path `path`: bus number and port chain, such as
// "1-4.2", written zero-terminated into `out`. 0 on success, -1 when it cannot be told.
int dev_usb_location(const char *path, char *out, size_t size);

// 1 when the node at `path` exists but this user may not open it for lack of permission,
// otherwise 0.
int dev_access_denied(const char *path);

// What keeps this platform's device locks apart from those of others on the same computer
// (see device_lock.h): empty for the computer's own bus.
const char *dev_lock_scope(void);
