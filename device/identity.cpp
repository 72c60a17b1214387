// Who a listed device is: its USB location and serial number, and the list of every Pell x2.
#include "device/device.h"
#include "device/device_internal.h"
#include "device/hidapi_session.h"
#include "device/usb_identity.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace
{

// Appends one code point as UTF-8 when it fits; returns the new length.
size_t append_utf8(char *out, size_t size, size_t len, uint32_t cp)
{
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = char(0xC0 | (cp >> 6));
        bytes[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = char(0xE0 | (cp >> 12));
        bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = char(0xF0 | ((cp >> 18) & 0x07));
        bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (len + n >= size)
        return len;
    memcpy(out + len, bytes, n);
    return len + n;
}

int32_t mode_of(const hid_device_info *entry)
{
    return entry->product_id == PELL_BOOT_ID.pid ? DEV_MODE_BOOT : DEV_MODE_APP;
}

bool is_pell(const hid_device_info *entry)
{
    return entry_matches(entry, &PELL_BOOT_ID) || entry_matches(entry, &PELL_APP_ID);
}

// A device with several HID interfaces is listed once per interface: one entry per device.
bool listed_already(const dev_listing *listed, int count, const dev_identity *who, int32_t mode)
{
    if (!who->location[0])
        return false;
    for (int i = 0; i < count; ++i)
        if (listed[i].mode == mode && strcmp(listed[i].who.location, who->location) == 0)
            return true;
    return false;
}

} // namespace

void wide_to_utf8(const wchar_t *text, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    size_t len = 0;
    for (; text && *text; ++text) {
        const uint32_t cp = uint32_t(*text);
        len = append_utf8(out, size, len, cp > 0x10FFFF ? 0xFFFD : cp);
    }
    out[len] = '\0';
}

bool entry_matches(const hid_device_info *entry, const dev_id *id)
{
    return entry->vendor_id == id->vid && entry->product_id == id->pid &&
           (id->iface == -1 || entry->interface_number == id->iface);
}

void entry_identity(const hid_device_info *entry, dev_identity *who)
{
    *who = dev_identity{};
    if (entry->path && dev_usb_location(entry->path, who->location, sizeof who->location) < 0)
        who->location[0] = '\0';
    wide_to_utf8(entry->serial_number, who->serial, sizeof who->serial);
}

bool identity_known(const dev_identity *who)
{
    return who->location[0] || who->serial[0];
}

bool identity_matches(const dev_identity *wanted, const dev_identity *seen)
{
    if (wanted->location[0])
        return strcmp(wanted->location, seen->location) == 0;
    // A device that tells its location is not one whose location could not be told.
    if (seen->location[0])
        return false;
    if (wanted->serial[0])
        return strcmp(wanted->serial, seen->serial) == 0;
    return true; // nothing known: any candidate, if it is the only one
}

int dev_identity_same(const dev_identity *a, const dev_identity *b)
{
    if (!a || !b || !identity_known(a))
        return 0;
    return identity_matches(a, b) ? 1 : 0;
}

void dev_identity_describe(const dev_identity *who, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    const char *location = who && who->location[0] ? who->location : "unknown location";
    if (who && who->serial[0])
        snprintf(out, size, "%s (serial %s)", location, who->serial);
    else
        snprintf(out, size, "%s", location);
}

int dev_list(dev_listing *out, int max)
{
    if (!out || max < 0)
        return -1;
    std::unique_lock<std::mutex> bus = hidapi_bus();
    hid_device_info *list = hid_enumerate(0, 0);
    int count = 0;
    for (const hid_device_info *entry = list; entry && count < max; entry = entry->next) {
        if (!is_pell(entry))
            continue;
        dev_identity who;
        entry_identity(entry, &who);
        if (listed_already(out, count, &who, mode_of(entry)))
            continue;
        dev_listing &item = out[count++];
        item = dev_listing{};
        item.who = who;
        item.mode = mode_of(entry);
        snprintf(item.path, sizeof item.path, "%s", entry->path ? entry->path : "");
        item.access_denied = entry->path ? dev_access_denied(entry->path) : 0;
    }
    hid_free_enumeration(list);
    return count;
}
