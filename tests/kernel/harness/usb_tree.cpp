/*
 * Turns a bus number, a port chain and a device's identity into the text that places the device,
 * and the hubs above it, in the testbed's sysfs. Both public builders take their paths from
 * usb_path: describe_hubs uses the shorter prefixes of the chain, describe_stay the whole chain,
 * under which it nests the interface, hid and hidraw paths. Each device is written as a Paragraph,
 * parents before children. The caller keeps what lasts between calls: the set of hubs already
 * described and the next device number.
 */
#include "harness/usb_tree.h"

#include <algorithm>

#include <cstdio>

namespace hidbus
{

namespace
{

const char *const kController = "0000:00:14.0";

// Lower case, as sysfs shows USB ids: 0x20A0 gives "20a0". The mask keeps the text to four digits,
// whatever the upper bits hold.
std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

// `digits` is a minimum width: 8 with 4 digits gives "0008", while a larger value grows past it
// instead of being cut.
std::string upper_hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    std::string out;
    for (uint8_t byte : bytes)
        out += upper_hex(byte, 2);
    return out;
}

// umockdev reads A: values with backslash escapes for backslashes and newlines.
std::string escaped(const std::string &value)
{
    // Without the doubling, a backslash followed by an n in a device's text would be read back as
    // a line break.
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

// A paragraph of the description: the device path, then its lines.
class Paragraph
{
  public:
    explicit Paragraph(const std::string &path) : text_("P: " + path + "\n") {}
    Paragraph &property(const std::string &key, const std::string &value)
    {
        // Written as it is, unlike an attribute: a line break in `value` would end the property
        // early and start a line of its own.
        text_ += "E: " + key + "=" + value + "\n";
        return *this;
    }
    Paragraph &attribute(const std::string &key, const std::string &value)
    {
        text_ += "A: " + key + "=" + escaped(value) + "\n";
        return *this;
    }
    Paragraph &binary(const std::string &key, const std::vector<uint8_t> &value)
    {
        text_ += "H: " + key + "=" + hex_bytes(value) + "\n";
        return *this;
    }
    Paragraph &link(const std::string &key, const std::string &target)
    {
        text_ += "L: " + key + "=" + target + "\n";
        return *this;
    }
    // The blank line ends the paragraph, so texts can be joined without a separator.
    std::string text() const { return text_ + "\n"; }

  private:
    std::string text_;
};

// usbhid keeps the serial in a 64-byte field (hid->uniq): whole characters up to 63 bytes.
std::string kernel_uniq(const std::string &serial)
{
    // The cut moves back to the first byte of a character it would split, and that byte goes too.
    // With 126 two-byte characters, byte 63 is a second half, so `end` becomes 62 and 31 whole
    // characters remain.
    size_t end = std::min<size_t>(serial.size(), 63);
    if (end < serial.size())
        while (end > 0 && (static_cast<unsigned char>(serial[end]) & 0xC0) == 0x80)
            --end; // not inside a character
    return serial.substr(0, end);
}

std::string root_hub_path(int bus)
{
    return "/devices/pci0000:00/" + std::string(kController) + "/usb" + std::to_string(bus);
}

// "4.2" for ports {4, 2}: the devpath attribute, and the name's part after the dash.
std::string port_chain(const std::vector<int> &ports, size_t count)
{
    // `count` must not exceed the number of ports; 0 gives an empty chain.
    std::string chain;
    for (size_t i = 0; i < count; ++i)
        chain += (i ? "." : "") + std::to_string(ports[i]);
    return chain;
}

// The sysfs path of the USB device `count` ports down towards `where` (0: the root hub).
std::string usb_path(const UsbLocation &where, size_t count)
{
    // Each level repeats the chain so far: ports {4, 2} on bus 1 give "/usb1/1-4/1-4.2" below the
    // controller.
    std::string path = root_hub_path(where.bus);
    for (size_t i = 1; i <= count; ++i)
        path += "/" + std::to_string(where.bus) + "-" + port_chain(where.ports, i);
    return path;
}

// The PRODUCT property of USB uevents: "20a0/8/100".
std::string product_property(const UsbIdentity &id)
{
    char text[32];
    std::snprintf(text, sizeof text, "%x/%x/%x", id.vendor_id, id.product_id, id.release);
    return text;
}

std::string three_digits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// The attributes every usb_device has, hubs and the Pell x2 alike.
Paragraph usb_device(const std::string &path, int bus, int devnum, const std::string &devpath,
                     const UsbIdentity &id, int device_class)
{
    Paragraph p(path);
    p.property("SUBSYSTEM", "usb").property("DEVTYPE", "usb_device").property("DRIVER", "usb");
    p.property("PRODUCT", product_property(id)).property("TYPE", std::to_string(device_class) + "/0/0");
    p.property("BUSNUM", three_digits(bus)).property("DEVNUM", three_digits(devnum));
    p.attribute("idVendor", hex4(id.vendor_id)).attribute("idProduct", hex4(id.product_id));
    p.attribute("bcdDevice", hex4(id.release)).attribute("bDeviceClass", upper_hex(device_class, 2));
    p.attribute("manufacturer", id.manufacturer).attribute("product", id.product);
    // A device without a serial number has no such file in sysfs, which differs from an empty one.
    if (!id.serial.empty())
        p.attribute("serial", id.serial);
    p.attribute("busnum", std::to_string(bus)).attribute("devnum", std::to_string(devnum));
    // Class 9 is a hub, listed at high speed; everything else is a full-speed device at 12 Mbit/s.
    p.attribute("devpath", devpath).attribute("speed", device_class == 9 ? "480" : "12");
    return p;
}

} // namespace

std::string usb_device_name(const UsbLocation &where)
{
    return std::to_string(where.bus) + "-" + port_chain(where.ports, where.ports.size());
}

const std::vector<uint8_t> &pell_report_descriptor()
{
    static const std::vector<uint8_t> descriptor{
        0x06, 0x00, 0xFF, // Usage Page (Vendor 0xFF00)
        0x09, 0x01,       // Usage (1)
        0xA1, 0x01,       // Collection (Application)
        0x85, 0x02,       //   Report ID (2)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xFF, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8)
        0x95, 0x40,       //   Report Count (64)
        0x09, 0x02,       //   Usage (2)
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
        0x09, 0x03,       //   Usage (3)
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
        0xC0,             // End Collection
    };
    return descriptor;
}

SysfsStay describe_stay(const StayNames &n)
{
    const UsbIdentity &id = n.identity;
    const std::string name = usb_device_name(n.where);
    const std::string devpath = port_chain(n.where.ports, n.where.ports.size());
    const std::string device = usb_path(n.where, n.where.ports.size());
    const std::string interface = device + "/" + name + ":1.0";
    // 0003 is the USB bus type. The running number is hexadecimal too: the tenth device ends in
    // ".000A".
    const std::string hid_dir = "0003:" + upper_hex(id.vendor_id, 4) + ":" +
                                upper_hex(id.product_id, 4) + "." + upper_hex(n.hid_serial, 4);
    const std::string hid = interface + "/" + hid_dir;
    const std::string node = "hidraw" + std::to_string(n.node_number);
    const std::string hidraw = hid + "/hidraw/" + node;

    SysfsStay stay;
    // Without a manufacturer the product stands alone, with no leading space.
    stay.hid_name = id.manufacturer.empty() ? id.product : id.manufacturer + " " + id.product;
    // A uevent holds one property a line: a line break in the device's texts cannot show there.
    std::replace(stay.hid_name.begin(), stay.hid_name.end(), '\n', ' ');
    std::replace(stay.hid_name.begin(), stay.hid_name.end(), '\r', ' ');
    stay.hid_phys = "usb-" + std::string(kController) + "-" + devpath + "/input0";

    // Device class 0 leaves the class to the interface, which names HID (03) below.
    Paragraph usb = usb_device(device, n.where.bus, n.devnum, devpath, id, 0);
    Paragraph intf(interface);
    intf.property("SUBSYSTEM", "usb").property("DEVTYPE", "usb_interface");
    intf.property("DRIVER", "usbhid").property("PRODUCT", product_property(id));
    intf.property("INTERFACE", "3/0/0");
    // The kernel pads the alternate setting to two columns, so the space belongs to the value.
    intf.attribute("bInterfaceNumber", "00").attribute("bAlternateSetting", " 0");
    intf.attribute("bInterfaceClass", "03").attribute("bInterfaceSubClass", "00");
    intf.attribute("bInterfaceProtocol", "00").attribute("bNumEndpoints", "02");
    Paragraph hid_dev(hid);
    hid_dev.property("SUBSYSTEM", "hid").property("DRIVER", "hid-generic");
    // HID_ID holds eight digits for each id, against four in the directory name:
    // "0003:000020A0:00000008".
    hid_dev.property("HID_ID", "0003:0000" + upper_hex(id.vendor_id, 4) + ":0000" +
                                   upper_hex(id.product_id, 4));
    hid_dev.property("HID_NAME", stay.hid_name).property("HID_PHYS", stay.hid_phys);
    // Only this copy is shortened; the serial attribute of the USB device keeps the whole text.
    hid_dev.property("HID_UNIQ", kernel_uniq(id.serial));
    hid_dev.binary("report_descriptor", pell_report_descriptor());
    Paragraph raw(hidraw);
    // Absolute, as in udev's database: umockdev then records the node's device number for stat
    // and links /sys/dev/char/MAJOR:MINOR to the device.
    raw.property("SUBSYSTEM", "hidraw").property("DEVNAME", "/dev/" + node);
    raw.property("MAJOR", std::to_string(n.node_major));
    raw.property("MINOR", std::to_string(n.node_minor));
    raw.attribute("dev", std::to_string(n.node_major) + ":" + std::to_string(n.node_minor));
    // Relative to the hidraw device's own directory: three steps up lead to the interface, and the
    // hid directory's name leads down again.
    raw.link("device", "../../../" + hid_dir);

    stay.description = usb.text() + intf.text() + hid_dev.text() + raw.text();
    // The reverse of the order in the description, so that no parent is removed before its
    // children.
    stay.leaf_first = {hidraw, hid, interface, device};
    return stay;
}

std::string describe_hubs(const UsbLocation &where, std::set<std::string> &present,
                          int &next_devnum)
{
    std::string text;
    // Stops one short of the full chain, because the last port is the device itself. Ports {4, 2}
    // on bus 1 give usb1 and 1-4; a later device at {4, 3} finds both present, gets an empty text
    // and leaves next_devnum unchanged.
    for (size_t depth = 0; depth < where.ports.size(); ++depth) {
        const std::string path = usb_path(where, depth);
        // The insert both tests and records the path, so a hub shared by several devices is
        // described once and uses one device number.
        if (!present.insert(path).second)
            continue;
        const bool root = depth == 0;
        // The root hub's serial is its controller's address; the other hubs have none, so
        // usb_device writes no serial for them.
        const UsbIdentity hub = root ? UsbIdentity{0x1D6B, 0x0002, 0x0601, "Linux xhci-hcd",
                                                   "xHCI Host Controller", kController}
                                     : UsbIdentity{0x05E3, 0x0610, 0x9224, "GenesysLogic",
                                                   "USB2.1 Hub", ""};
        const std::string devpath = root ? "0" : port_chain(where.ports, depth);
        text += usb_device(path, where.bus, next_devnum++, devpath, hub, 9).text();
    }
    return text;
}

} // namespace hidbus
