// The sysfs side of an emulated USB HID device, written in umockdev's description format
// (P:/E:/A:/H:/L: lines). The layout follows what the kernel builds for a full-speed HID device
// behind the xHCI controller 0000:00:14.0:
//   usb1 (root hub) / 1-4 (hub) / 1-4.2 (usb_device) / 1-4.2:1.0 (usb_interface)
//     / 0003:20A0:0008.0001 (hid) / hidraw/hidraw0 (hidraw, linked back to its hid device)
#pragma once

#include "harness/model_port.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace hidbus
{

// Where a device sits: its bus number and the port chain below the root hub.
struct UsbLocation {
    int bus = 1;
    std::vector<int> ports{4, 2};
};

// The kernel's name of the USB device at `where`, such as "1-4.2".
std::string usb_device_name(const UsbLocation &where);

// The Pell x2's report descriptor: vendor usage page 0xFF00, usage 1, input and output
// report 2 with 64 bytes each.
const std::vector<uint8_t> &pell_report_descriptor();

// What names one stay of a device in sysfs.
struct StayNames {
    UsbLocation where;
    UsbIdentity identity;
    int devnum = 0;          // USB device number on its bus, new for every stay
    unsigned hid_serial = 0; // the running number after the dot of the hid device's name
    int node_number = 0;     // N of /dev/hidrawN
    unsigned node_major = 0; // device number of the node
    unsigned node_minor = 0;
};

// One stay of a device as umockdev adds it.
struct SysfsStay {
    std::string description;             // text for umockdev_testbed_add_from_string
    std::vector<std::string> leaf_first; // sysfs paths to remove, the hidraw device first
    std::string hid_name;                // HID_NAME, as HIDIOCGRAWNAME answers
    std::string hid_phys;                // HID_PHYS, as HIDIOCGRAWPHYS answers
};

// The usb_device, usb_interface, hid and hidraw devices of one stay.
SysfsStay describe_stay(const StayNames &names);

// The root hub and hubs on the way to `where` that are not in `present` yet; adds their names
// to `present` and takes their device numbers from `next_devnum`.
std::string describe_hubs(const UsbLocation &where, std::set<std::string> &present,
                          int &next_devnum);

} // namespace hidbus
