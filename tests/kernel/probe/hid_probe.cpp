// A small client of the real hidapi (hidraw backend) and libudev, run as a child process under
// the emulated bus to show what a program on this machine sees of a Pell x2.
//
//   pell_hid_probe list    every 20A0 device hidapi lists: one "key=value" line per field, the
//                          USB location libudev finds above the node, the driver's answers to
//                          the hidraw ioctls, and the strings an open handle reports; a blank
//                          line after each device
//   pell_hid_probe reset   the product's own device code opens the application and sends it the
//                          reset request; exit 0 when the device accepted it
//   pell_hid_probe reset-unread
//                          the same request, but the handle is closed without reading the answer
//   pell_hid_probe version PATH
//                          a version query framed by the product's code to the node at PATH;
//                          prints the length of the answer, exit 0 when one came
//   pell_hid_probe version-twice PATH
//                          the same query from one of two handles open on the node; each handle
//                          reads the answer; exit 0 when both read the same answer
#include "device/device.h"
#include "device/hid_packet.h"
#include "device/requests.h"

#include <hidapi/hidapi.h>
#include <libudev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const wchar_t *text(const wchar_t *value)
{
    return value ? value : L"(null)";
}

// The usb_device above the node, found as a program finds it: by the node's device number.
void print_usb_parent(const char *path)
{
    struct stat st;
    udev *context = udev_new();
    udev_device *node = nullptr;
    if (context && stat(path, &st) == 0)
        node = udev_device_new_from_devnum(context, 'c', st.st_rdev);
    udev_device *usb =
        node ? udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device") : nullptr;
    const char *busnum = usb ? udev_device_get_sysattr_value(usb, "busnum") : nullptr;
    const char *devpath = usb ? udev_device_get_sysattr_value(usb, "devpath") : nullptr;
    std::printf("usb_sysname=%s\n", usb ? udev_device_get_sysname(usb) : "(none)");
    std::printf("usb_busnum=%s\n", busnum ? busnum : "(none)");
    std::printf("usb_devpath=%s\n", devpath ? devpath : "(none)");
    if (node)
        udev_device_unref(node);
    if (context)
        udev_unref(context);
}

// What the hidraw driver answers about the node, asked directly.
void print_node_ioctls(const char *path)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("node=%s\n", std::strerror(errno));
        return;
    }
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) == 0)
        std::printf("raw_info=%u:%04hx:%04hx\n", info.bustype,
                    static_cast<unsigned short>(info.vendor),
                    static_cast<unsigned short>(info.product));
    char text[256] = {};
    if (ioctl(fd, HIDIOCGRAWNAME(sizeof text), text) >= 0)
        std::printf("raw_name=%s\n", text);
    if (ioctl(fd, HIDIOCGRAWPHYS(sizeof text), text) >= 0)
        std::printf("raw_phys=%s\n", text);
    if (ioctl(fd, HIDIOCGRAWUNIQ(sizeof text), text) >= 0)
        std::printf("raw_uniq=%s\n", text);
    hidraw_report_descriptor descriptor{};
    if (ioctl(fd, HIDIOCGRDESCSIZE, &descriptor.size) == 0 &&
        ioctl(fd, HIDIOCGRDESC, &descriptor) == 0) {
        std::printf("report_descriptor=");
        for (uint32_t i = 0; i < descriptor.size; ++i)
            std::printf("%02x", descriptor.value[i]);
        std::printf("\n");
    }
    unsigned char report[65] = {0x02};
    const int got = ioctl(fd, HIDIOCGFEATURE(sizeof report), report);
    std::printf("get_feature=%s\n", got < 0 ? std::strerror(errno) : "answered");
    close(fd);
}

// The strings hidapi reads for an open handle (through the node's device number as well).
void print_handle_strings(const char *path)
{
    hid_device *dev = hid_open_path(path);
    if (!dev) {
        std::printf("open=failed: %ls\n", text(hid_error(nullptr)));
        return;
    }
    std::printf("open=ok\n");
    wchar_t value[256];
    if (hid_get_manufacturer_string(dev, value, 255) == 0)
        std::printf("handle_manufacturer=%ls\n", value);
    if (hid_get_product_string(dev, value, 255) == 0)
        std::printf("handle_product=%ls\n", value);
    if (hid_get_serial_number_string(dev, value, 255) == 0)
        std::printf("handle_serial=%ls\n", value);
    hid_close(dev);
}

int list()
{
    if (hid_init() != 0)
        return 1;
    hid_device_info *devices = hid_enumerate(0x20A0, 0);
    for (const hid_device_info *d = devices; d; d = d->next) {
        std::printf("path=%s\n", d->path);
        std::printf("vendor_id=%04hx\nproduct_id=%04hx\n", d->vendor_id, d->product_id);
        std::printf("serial_number=%ls\n", text(d->serial_number));
        std::printf("manufacturer_string=%ls\n", text(d->manufacturer_string));
        std::printf("product_string=%ls\n", text(d->product_string));
        std::printf("release_number=%04hx\n", d->release_number);
        std::printf("interface_number=%d\n", d->interface_number);
        std::printf("usage_page=%04hx\nusage=%04hx\n", d->usage_page, d->usage);
        std::printf("bus_type=%d\n", static_cast<int>(d->bus_type));
        print_usb_parent(d->path);
        print_node_ioctls(d->path);
        print_handle_strings(d->path);
        std::printf("\n");
    }
    hid_free_enumeration(devices);
    hid_exit();
    return 0;
}

int reset()
{
    dev_handle *handle = dev_open(&PELL_APP_ID);
    if (!handle) {
        std::printf("no application found\n");
        return 1;
    }
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    const int result = send_request(handle, build_reset_request, buf, &msg);
    handle->close(handle);
    std::printf("reset %s\n", result < 0 ? "failed" : "accepted");
    return result < 0 ? 1 : 0;
}

int reset_unread()
{
    dev_handle *handle = dev_open(&PELL_APP_ID);
    if (!handle)
        return 1;
    uint8_t buf[CMD_BUF_SIZE];
    std::memset(buf, 0xFF, sizeof buf);
    const uint32_t len = build_reset_request(buf, sizeof buf);
    const int sent = handle->send_packet(handle, buf, len);
    // hidapi's own close: the handle's close slot would read the answer while draining.
    hid_close(handle->dev);
    hid_exit();
    std::free(handle->id);
    std::free(handle);
    return sent < 0 ? 1 : 0;
}

int version(const char *path)
{
    dev_handle handle{};
    handle.dev = hid_open_path(path);
    if (!handle.dev)
        return 1;
    uint8_t buf[CMD_BUF_SIZE];
    std::memset(buf, 0xFF, sizeof buf);
    const uint32_t len = build_version_query(buf, sizeof buf);
    const int got =
        hid_send_packet(&handle, buf, len) < 0 ? -1 : hid_recv_packet(&handle, buf, sizeof buf);
    std::printf("answer_bytes=%d\n", got);
    hid_close(handle.dev);
    hid_exit();
    return got < 0 ? 1 : 0;
}

// Reads one answer on `handle`; its bytes, empty when none came.
std::vector<uint8_t> answer_on(hid_device *dev)
{
    dev_handle handle{};
    handle.dev = dev;
    uint8_t buf[CMD_BUF_SIZE];
    const int got = hid_recv_packet(&handle, buf, sizeof buf);
    return got > 0 ? std::vector<uint8_t>(buf, buf + got) : std::vector<uint8_t>();
}

int version_twice(const char *path)
{
    hid_device *asking = hid_open_path(path);
    hid_device *listening = hid_open_path(path);
    int status = 1;
    if (asking && listening) {
        dev_handle handle{};
        handle.dev = asking;
        uint8_t buf[CMD_BUF_SIZE];
        std::memset(buf, 0xFF, sizeof buf);
        const uint32_t len = build_version_query(buf, sizeof buf);
        if (hid_send_packet(&handle, buf, len) >= 0) {
            const std::vector<uint8_t> asked = answer_on(asking);
            const std::vector<uint8_t> heard = answer_on(listening);
            std::printf("asking_bytes=%zu\nlistening_bytes=%zu\n", asked.size(), heard.size());
            status = !asked.empty() && asked == heard ? 0 : 1;
        }
    }
    if (asking)
        hid_close(asking);
    if (listening)
        hid_close(listening);
    hid_exit();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "list") == 0)
        return list();
    if (argc == 2 && std::strcmp(argv[1], "reset") == 0)
        return reset();
    if (argc == 2 && std::strcmp(argv[1], "reset-unread") == 0)
        return reset_unread();
    if (argc == 3 && std::strcmp(argv[1], "version") == 0)
        return version(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "version-twice") == 0)
        return version_twice(argv[2]);
    std::fprintf(stderr, "usage: %s list|reset|reset-unread|version PATH|version-twice PATH\n",
                 argv[0]);
    return 2;
}
