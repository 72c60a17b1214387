// The platform lookups on Linux: the udev database that hidapi's hidraw backend reads too.
#include "device/usb_identity.h"

#include <libudev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

// "/dev/hidraw3" -> "hidraw3"; hidapi's hidraw paths are device nodes.
const char *node_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The sysname of the hidraw node's USB device ancestor is its location: "<bus>-<ports>".
int location_from_udev(struct udev *udev, const char *path, char *out, size_t size)
{
    struct udev_device *raw =
        udev_device_new_from_subsystem_sysname(udev, "hidraw", node_name(path));
    if (!raw)
        return -1;
    struct udev_device *usb =
        udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device");
    const char *name = usb ? udev_device_get_sysname(usb) : nullptr;
    int result = -1;
    if (name && strlen(name) < size) {
        snprintf(out, size, "%s", name);
        result = 0;
    }
    udev_device_unref(raw); // the parent belongs to its child
    return result;
}

} // namespace

int dev_usb_location(const char *path, char *out, size_t size)
{
    if (!path || !out || size == 0)
        return -1;
    struct udev *udev = udev_new();
    if (!udev)
        return -1;
    const int result = location_from_udev(udev, path, out, size);
    udev_unref(udev);
    if (result < 0)
        out[0] = '\0';
    return result;
}

int dev_access_denied(const char *path)
{
    if (!path || access(path, F_OK) != 0)
        return 0;
    if (access(path, R_OK | W_OK) == 0)
        return 0;
    return errno == EACCES || errno == EPERM ? 1 : 0;
}

const char *dev_lock_scope(void)
{
    return "";
}
