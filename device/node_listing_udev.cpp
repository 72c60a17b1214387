// Listing hidraw nodes on Linux through libudev, in place of hidapi's own listing: hidapi 0.13
// reads each node's uevent and uses the text unchecked, so a device that leaves while it is
// listed crashes the process. Here every attribute that cannot be read means the device left:
// it is left out of the listing.
#include "device/node_listing_udev.h"
#include "device/usb_identity.h"

#include <libudev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr uint16_t hid_bus_usb = 0x03;
constexpr size_t report_descriptor_max = 4096; // the kernel's HID_MAX_DESCRIPTOR_SIZE

// Frees a udev object when its owner goes.
struct udev_closer {
    void operator()(struct udev *udev) const { udev_unref(udev); }
    void operator()(struct udev_enumerate *list) const { udev_enumerate_unref(list); }
    void operator()(struct udev_device *device) const { udev_device_unref(device); }
};
template <typename T> using udev_owner = std::unique_ptr<T, udev_closer>;

// Copies `text` into `out` whole, or fails: a text cut short would be another device's.
bool copy_whole(const char *text, char *out, size_t size)
{
    if (!text || strlen(text) >= size)
        return false;
    memcpy(out, text, strlen(text) + 1);
    return true;
}

// An optional text (a device may have no serial): empty when absent, false only when too long.
bool copy_optional(const char *text, char *out, size_t size)
{
    if (!text) {
        out[0] = '\0';
        return true;
    }
    return copy_whole(text, out, size);
}

// A hexadecimal attribute such as bcdDevice; false when it is missing or not a number.
bool hex_attribute(struct udev_device *device, const char *name, unsigned long *value)
{
    const char *text = udev_device_get_sysattr_value(device, name);
    if (!text || !*text)
        return false;
    char *end = nullptr;
    *value = strtoul(text, &end, 16);
    return end != text;
}

// HID_ID is "<bus>:<vendor>:<product>" in hexadecimal, such as "0003:000020A0:00000008".
bool parse_hid_id(const char *text, unsigned *bus, unsigned *vendor, unsigned *product)
{
    return text && sscanf(text, "%x:%x:%x", bus, vendor, product) == 3;
}

// The usage page and usage of the first top-level collection of a report descriptor.
void first_usage(const unsigned char *bytes, size_t size, dev_node *node)
{
    uint32_t page = 0, usage = 0;
    for (size_t at = 0; at < size;) {
        const unsigned char prefix = bytes[at];
        if (prefix == 0xFE) { // a long item: its size is in the next byte
            at += 3 + (at + 1 < size ? bytes[at + 1] : size);
            continue;
        }
        const size_t length = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (at + 1 + length > size)
            break;
        uint32_t value = 0;
        for (size_t i = 0; i < length; ++i)
            value |= uint32_t(bytes[at + 1 + i]) << (8 * i);
        const unsigned char item = prefix & 0xFC;
        if (item == 0x04)
            page = value;
        else if (item == 0x08)
            usage = value;
        else if (item == 0xA0)
            break; // the first collection: what came before names it
        at += 1 + length;
    }
    node->usage_page = uint16_t(page);
    node->usage = uint16_t(usage);
}

// Reads the hid device's binary report descriptor; false when it is gone.
bool read_usage(struct udev_device *hid, dev_node *node)
{
    const std::string path = std::string(udev_device_get_syspath(hid)) + "/report_descriptor";
    FILE *file = fopen(path.c_str(), "rbe");
    if (!file)
        return false;
    unsigned char bytes[report_descriptor_max];
    const size_t size = fread(bytes, 1, sizeof bytes, file);
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed || size == 0)
        return false;
    first_usage(bytes, size, node);
    return true;
}

// The USB facts hidapi lists, from the usb_device and usb_interface above the hid device.
bool read_usb(struct udev_device *usb, struct udev_device *intf, dev_node *node)
{
    unsigned long release = 0, interface = 0;
    if (!intf || !hex_attribute(usb, "bcdDevice", &release) ||
        !hex_attribute(intf, "bInterfaceNumber", &interface))
        return false;
    node->release = uint16_t(release);
    node->interface_number = int(interface);
    // The usb_device's serial is the whole string descriptor; HID_UNIQ is cut at 64 bytes.
    return copy_optional(udev_device_get_sysattr_value(usb, "serial"), node->who.serial,
                         sizeof node->who.serial) &&
           copy_optional(udev_device_get_sysattr_value(usb, "manufacturer"), node->manufacturer,
                         sizeof node->manufacturer) &&
           copy_optional(udev_device_get_sysattr_value(usb, "product"), node->product,
                         sizeof node->product);
}

// Fills `node` from the hidraw device at `syspath`; false when it is not a USB HID node of
// `vendor_id` or when it left while being read. A node at another location than `only_at`
// (when given) keeps its path, ids and location only.
bool read_node(struct udev *udev, const char *syspath, uint16_t vendor_id, const char *only_at,
               dev_node *node)
{
    udev_owner<struct udev_device> raw(udev_device_new_from_syspath(udev, syspath));
    if (!raw || !copy_whole(udev_device_get_devnode(raw.get()), node->path, sizeof node->path))
        return false;
    // Parents belong to their child: freed with `raw`.
    struct udev_device *hid = udev_device_get_parent_with_subsystem_devtype(raw.get(), "hid", nullptr);
    unsigned bus = 0, vendor = 0, product = 0;
    if (!hid || !parse_hid_id(udev_device_get_property_value(hid, "HID_ID"), &bus, &vendor,
                              &product))
        return false;
    if (bus != hid_bus_usb || (vendor_id && vendor != vendor_id))
        return false;
    node->vendor_id = uint16_t(vendor);
    node->product_id = uint16_t(product);
    struct udev_device *usb =
        udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device");
    if (!usb || !copy_whole(udev_device_get_sysname(usb), node->who.location,
                            sizeof node->who.location))
        return false;
    if (only_at && only_at[0] && strcmp(node->who.location, only_at) != 0)
        return true; // another device's: the search does not need its strings
    struct udev_device *intf =
        udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_interface");
    return read_usb(usb, intf, node) && read_usage(hid, node);
}

} // namespace

int dev_list_nodes(uint16_t vendor_id, std::vector<dev_node> *out, const char *only_at)
{
    return dev_list_nodes_with(vendor_id, out, nullptr, only_at);
}

int dev_list_nodes_with(uint16_t vendor_id, std::vector<dev_node> *out,
                        const std::function<void()> &after_scan, const char *only_at)
{
    if (!out)
        return -1;
    out->clear();
    udev_owner<struct udev> udev(udev_new());
    if (!udev)
        return -1;
    udev_owner<struct udev_enumerate> list(udev_enumerate_new(udev.get()));
    if (!list || udev_enumerate_add_match_subsystem(list.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(list.get()) < 0)
        return -1;
    if (after_scan)
        after_scan();
    struct udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list.get()))
    {
        dev_node node{};
        if (read_node(udev.get(), udev_list_entry_get_name(entry), vendor_id, only_at, &node))
            out->push_back(node);
    }
    return int(out->size());
}
