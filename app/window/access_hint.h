// A Pell x2 that the bus lists but this user may not open: the state a machine without the
// project's udev rule leaves it in. The window says so instead of "Disconnected".
#pragma once

#include "device/device.h"

// The first Pell x2 listed on the bus that this user may not open; false when there is none.
bool find_denied_device(dev_listing *denied);

// Writes to standard error which udev rule `denied` lacks and the two commands that install and
// load it.
void write_access_hint(const dev_listing *denied);
