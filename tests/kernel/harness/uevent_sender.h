// Tells the udev monitors of the children on the bus of a node's arrival or departure, as udevd
// tells its listeners. umockdev's own sender looks the device up through the calling process's
// libudev, which only sees the testbed under umockdev's preload library; the bus's process runs
// without it, so the message is built here from what the bus knows.
#pragma once

#include <string>

namespace hidbus
{

// Sends `action` ("add" or "remove") for the hidraw device at `devpath` (below /sys, such as
// "/devices/.../hidraw/hidraw0") with node `devname` to every monitor under the testbed at
// `root`; what went wrong, or empty.
std::string send_hidraw_uevent(const std::string &root, const std::string &action,
                               const std::string &devpath, const std::string &devname);

} // namespace hidbus
