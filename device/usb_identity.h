// The platform layer: listing the device nodes, and lookups about one node. Linux answers through
// libudev (usb_identity_udev.cpp, node_listing_udev.cpp); the simulated bus links its own
// definitions in place of the kernel's.
#pragma once

#include "device/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One HID node as the platform lists it, with the USB facts read at listing time. Strings are
// UTF-8, empty when the device tells none.
struct dev_node {
    char path[DEV_PATH_MAX]; // what hid_open_path opens, such as "/dev/hidraw3"
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release; // bcdDevice
    int interface_number;
    uint16_t usage_page; // of the first top-level collection
    uint16_t usage;
    dev_identity who; // USB location and serial number
    char manufacturer[DEV_STRING_MAX];
    char product[DEV_STRING_MAX];
};

// Lists the HID nodes of vendor `vendor_id` (0: every vendor) into `out`, in the platform's
// order; a node that goes away while it is read is left out. The number listed, or -1 when the
// platform cannot list at all. With `only_at` (a USB location), a node elsewhere may be listed
// with its path, ids and location only: a search for one device then reads no other's strings.
int dev_list_nodes(uint16_t vendor_id, std::vector<dev_node> *out, const char *only_at = nullptr);

// USB location of the device behind hidapi path `path`: bus number and port chain, such as
// "1-4.2", written zero-terminated into `out`. 0 on success, -1 when it cannot be told.
int dev_usb_location(const char *path, char *out, size_t size);

// 1 when the node at `path` exists but this user may not open it for lack of permission,
// otherwise 0.
int dev_access_denied(const char *path);

// What keeps this platform's device locks apart from those of others on the same computer
// (see device_lock.h): empty for the computer's own bus.
const char *dev_lock_scope(void);
