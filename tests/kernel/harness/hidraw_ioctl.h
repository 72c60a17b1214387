// The hidraw driver's ioctls, answered for one emulated node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace hidbus
{

// What the driver knows about the HID device behind a node.
struct HidrawInfo {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string name; // HID_NAME
    std::string phys; // HID_PHYS
    std::string uniq; // HID_UNIQ, the USB serial number
    std::vector<uint8_t> descriptor;
};

// Completes the client's ioctl as hidraw would for `info`; a null `info` is a device that
// left the bus (ENODEV).
void answer_hidraw_ioctl(UMockdevIoctlClient *client, const HidrawInfo *info);

} // namespace hidbus
