#include "harness/hidraw_ioctl.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

namespace hidbus
{

namespace
{

// The client's memory behind the ioctl's pointer argument, `size` bytes of it.
UMockdevIoctlData *user_memory(UMockdevIoctlClient *client, size_t size)
{
    GError *error = nullptr;
    UMockdevIoctlData *memory =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error)
        g_error_free(error);
    return memory;
}

// Copies `size` bytes to the client at `offset` into its argument and completes with `result`.
void reply(UMockdevIoctlClient *client, size_t offset, const void *bytes, size_t size,
           long result)
{
    UMockdevIoctlData *memory = user_memory(client, offset + size);
    if (!memory) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::memcpy(memory->data + offset, bytes, size);
    umockdev_ioctl_client_complete(client, result, 0);
    g_object_unref(memory);
}

// A zero-terminated string cut to the caller's buffer; the result is the bytes copied.
void reply_text(UMockdevIoctlClient *client, const std::string &text, size_t room)
{
    const size_t size = std::min(text.size() + 1, room);
    reply(client, 0, text.c_str(), size, static_cast<long>(size));
}

void reply_descriptor(UMockdevIoctlClient *client, const std::vector<uint8_t> &descriptor)
{
    UMockdevIoctlData *memory = user_memory(client, sizeof(hidraw_report_descriptor));
    if (!memory) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    uint32_t wanted = 0;
    std::memcpy(&wanted, memory->data, sizeof wanted);
    if (wanted > HID_MAX_DESCRIPTOR_SIZE - 1) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    } else {
        const size_t size = std::min<size_t>(wanted, descriptor.size());
        std::memcpy(memory->data + offsetof(hidraw_report_descriptor, value), descriptor.data(),
                    size);
        umockdev_ioctl_client_complete(client, 0, 0);
    }
    g_object_unref(memory);
}

// The requests whose size is part of the number, by their number.
void answer_sized(UMockdevIoctlClient *client, const HidrawInfo &info, unsigned long request)
{
    const size_t room = _IOC_SIZE(request);
    switch (_IOC_NR(request)) {
    case _IOC_NR(HIDIOCGRAWNAME(0)):
        return reply_text(client, info.name, room);
    case _IOC_NR(HIDIOCGRAWPHYS(0)):
        return reply_text(client, info.phys, room);
    case _IOC_NR(HIDIOCGRAWUNIQ(0)):
        return reply_text(client, info.uniq, room);
    case _IOC_NR(HIDIOCSFEATURE(0)):
    case _IOC_NR(HIDIOCGFEATURE(0)):
    case _IOC_NR(HIDIOCSINPUT(0)):
    case _IOC_NR(HIDIOCGINPUT(0)):
    case _IOC_NR(HIDIOCSOUTPUT(0)):
    case _IOC_NR(HIDIOCGOUTPUT(0)):
        // The device has no feature reports and answers no report requests: it stalls.
        return umockdev_ioctl_client_complete(client, -1, EPIPE);
    default:
        return umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
}

} // namespace

void answer_hidraw_ioctl(UMockdevIoctlClient *client, const HidrawInfo *info)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (!info) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    if (_IOC_TYPE(request) != 'H') {
        umockdev_ioctl_client_complete(client, -1, EINVAL); // as hidraw answers foreign ones
        return;
    }
    if (request == HIDIOCGRDESCSIZE) {
        const int size = static_cast<int>(info->descriptor.size());
        reply(client, 0, &size, sizeof size, 0);
    } else if (request == HIDIOCGRDESC) {
        reply_descriptor(client, info->descriptor);
    } else if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo devinfo{};
        devinfo.bustype = 0x03; // BUS_USB
        devinfo.vendor = static_cast<__s16>(info->vendor_id);
        devinfo.product = static_cast<__s16>(info->product_id);
        reply(client, 0, &devinfo, sizeof devinfo, 0);
    } else {
        answer_sized(client, *info, request);
    }
}

} // namespace hidbus
