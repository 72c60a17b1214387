// Discovery of the Pell x2 on the USB bus, opening it into a dev_handle, and closing it.
#include "device/device.h"

#include "device/device_internal.h"
#include "device/hid_packet.h"
#include "device/hidapi_session.h"
#include "support/console.h"
#include "support/log.h"
#include "support/safe_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

const dev_id PELL_BOOT_ID = {0x20A0, 0x0007, -1};
const dev_id PELL_APP_ID = {0x20A0, 0x0008, -1};

namespace
{

constexpr int drain_timeout_ms = 100;
constexpr int drain_read_size = 64;
// A device that never stops sending must not hold an open or a close forever.
constexpr int drain_report_cap = 256;
constexpr uint64_t drain_time_cap_us = 2000000;
constexpr int discard_report_cap = 64;
constexpr int device_string_chars = 255;
constexpr int max_wait_seconds = 2147; // seconds * 1 000 000 must fit a signed 32-bit value
constexpr long search_pause_ns = 5L * 1000 * 1000;

// A device's own text on the console: escaped where a terminal would obey it (null: empty).
std::string shown(const wchar_t *text)
{
    return safe_wide_text(text);
}
std::string shown(const char *text)
{
    return safe_text(text);
}

void print_entry_lines(FILE *out, const hid_device_info *entry)
{
    fprintf(out, "  Manufacturer: %s\n", shown(entry->manufacturer_string).c_str());
    fprintf(out, "  Product:      %s\n", shown(entry->product_string).c_str());
    fprintf(out, "  Release:      %hx\n", entry->release_number);
    fprintf(out, "  Interface:    %d\n", entry->interface_number);
}

void print_device_report(FILE *out, const hid_device_info *entry)
{
    fprintf(out, "Device Used\n  type: %04hx %04hx\n  path: %s\n  serial_number: %s",
            entry->vendor_id, entry->product_id, shown(entry->path).c_str(),
            shown(entry->serial_number).c_str());
    fprintf(out, "\n");
    print_entry_lines(out, entry);
    fprintf(out, "  Usage Page:   %d\n", entry->usage_page);
    fprintf(out, "  Usage:        %d\n", entry->usage);
}

void log_device_strings(hid_device *dev)
{
    // One spare element keeps the text terminated whatever the backend writes.
    wchar_t text[device_string_chars + 1] = {};
    if (hid_get_manufacturer_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Manufacturer String: %s\n", "hid_dev_open", __LINE__,
             shown(text).c_str());
    text[0] = L'\0';
    if (hid_get_product_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Product String: %s\n", "hid_dev_open", __LINE__,
             shown(text).c_str());
    text[0] = L'\0';
    if (hid_get_serial_number_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Serial Number String: %s\n", "hid_dev_open", __LINE__,
             shown(text).c_str());
    _log(4, "[D] %s(%d): \n", "hid_dev_open", __LINE__);
}

// Throws away input reports that are already waiting: one pass per report id, each pass
// reading until nothing arrives within the time-out, the whole drain bounded in reports and
// time.
void drain_input(hid_device *dev, const char *caller)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    unsigned char scratch[drain_read_size];
    int drained = 0;
    for (unsigned char report_id = 1; report_id <= 2; ++report_id) {
        int got;
        do {
            scratch[0] = report_id;
            got = hid_read_timeout(dev, scratch, sizeof scratch, drain_timeout_ms);
            drained += got > 0;
            if (drained >= drain_report_cap || time_has_elapsed_us(&start, drain_time_cap_us)) {
                _log(1, "[E] %s(%d): device keeps sending: stopped draining after %d reports\n",
                     caller, __LINE__, drained);
                return;
            }
        } while (got > 0);
    }
}

void install_operations(dev_handle *handle, hid_device *dev)
{
    handle->dev = dev;
    handle->send_packet = hid_send_packet;
    handle->recv_packet = hid_recv_packet;
    handle->discard = hid_discard_pending;
    handle->unused_slot2 = nullptr;
    handle->flush = hid_flush;
    handle->close = hid_dev_close;
    handle->send_cmd = hid_send_cmd;
}

int count_candidates(const hid_device_info *list, const dev_id *id)
{
    int count = 0;
    for (const hid_device_info *entry = list; entry; entry = entry->next)
        count += entry_matches(entry, id);
    return count;
}

// With nothing known of the device wanted, a choice between several would be a guess.
bool refuse_to_guess(const hid_device_info *list, const dev_id *id, const dev_identity *who)
{
    if (!who || identity_known(who))
        return false;
    const int candidates = count_candidates(list, id);
    if (candidates < 2)
        return false;
    _log(1, "[E] %s(%d): %d devices %X:%X on the bus and none is known by location or serial: "
            "not guessing which one\n",
         "hid_dev_open", __LINE__, candidates, unsigned(id->vid), unsigned(id->pid));
    return true;
}

// Fills the handle around a device just opened; -1 (device closed again) when out of memory.
int adopt_device(dev_handle *handle, hid_device *dev, const dev_id *id, const dev_identity *seen)
{
    log_device_strings(dev);
    install_operations(handle, dev);
    handle->who = *seen;
    handle->id = static_cast<dev_id *>(malloc(sizeof(dev_id)));
    if (!handle->id) {
        _log(1, "[E] %s(%d): can't allocate memory\n", "hid_dev_open", __LINE__);
        hid_close(dev);
        hidapi_handle_closed();
        handle->dev = nullptr;
        return -1;
    }
    *handle->id = *id;
    drain_input(dev, "hid_dev_open");
    return 0;
}

// The open of hid_dev_open, restricted to the device `who` when given (null: the first match).
int open_device(dev_handle *handle, const dev_id *id, const dev_identity *who, int *ambiguous)
{
    std::unique_lock<std::mutex> bus = hidapi_bus();
    hid_device_info *list = hid_enumerate(0, 0);
    if (!list)
        _log(3, "[I] error, device list couldn't enumerate\n");
    if (refuse_to_guess(list, id, who)) {
        if (ambiguous)
            *ambiguous = 1;
        hid_free_enumeration(list);
        return -1;
    }
    FILE *out = console();
    for (const hid_device_info *entry = list; entry; entry = entry->next) {
        if (!entry_matches(entry, id))
            continue;
        dev_identity seen;
        entry_identity(entry, &seen);
        if (who && !identity_matches(who, &seen))
            continue; // another device: never opened on this one's behalf
        hid_device *dev = hid_open_path(entry->path);
        if (!dev) {
            fprintf(out, "could not open device:\n");
            print_entry_lines(out, entry);
            continue;
        }
        print_device_report(out, entry);
        hid_free_enumeration(list);
        hidapi_handle_opened();
        bus.unlock(); // reading and draining this device need not hold up the others
        return adopt_device(handle, dev, id, &seen);
    }

    hid_free_enumeration(list);
    _log(4, "[D] %s(%d): Device %X:%X not found\n", "hid_dev_open", __LINE__, unsigned(id->vid),
         unsigned(id->pid));
    return -1;
}

dev_handle *open_handle(const dev_id *id, const dev_identity *who, int *ambiguous)
{
    if (!id)
        return nullptr;
    auto *handle = static_cast<dev_handle *>(calloc(1, sizeof(dev_handle)));
    if (!handle) {
        _log(1, "[E] %s(%d): can't allocate memory\n", "dev_open", __LINE__);
        return nullptr;
    }
    if (open_device(handle, id, who, ambiguous) < 0) {
        _log(5, "[V] %s(%d): no device found\n", "dev_open", __LINE__);
        free(handle);
        return nullptr;
    }
    return handle;
}

dev_handle *search_once(int mode, const dev_identity *who, int *ambiguous)
{
    if (mode != DEV_MODE_APP) {
        dev_handle *handle = dev_open_identity(&PELL_BOOT_ID, who, ambiguous);
        if (handle) {
            _log(5, "[V] %s(%d): Bootloader Detected\n", "wait_for_device", __LINE__);
            handle->mode = DEV_MODE_BOOT;
            return handle;
        }
        _log(3, "[I] bootloader not found\n");
        return nullptr;
    }
    dev_handle *handle = dev_open_identity(&PELL_APP_ID, who, ambiguous);
    if (handle) {
        _log(5, "[V] %s(%d): Application Detected\n", "wait_for_device", __LINE__);
        handle->mode = DEV_MODE_APP;
        return handle;
    }
    _log(3, "[I] main device not found\n");
    return nullptr;
}

void pause_between_searches()
{
    struct timespec pause = {0, search_pause_ns};
    nanosleep(&pause, nullptr);
}

} // namespace

dev_handle *dev_open(const dev_id *id)
{
    return open_handle(id, nullptr, nullptr);
}

dev_handle *dev_open_identity(const dev_id *id, const dev_identity *who, int *ambiguous)
{
    return open_handle(id, who, ambiguous);
}

int hid_dev_open(dev_handle *handle, const dev_id *id)
{
    if (!handle || !id)
        return -1;
    return open_device(handle, id, nullptr, nullptr);
}

dev_handle *usb_init(void)
{
    return usb_init_identity(nullptr);
}

dev_handle *usb_init_identity(const dev_identity *who)
{
    FILE *out = console();
    dev_handle *handle = dev_open_identity(&PELL_BOOT_ID, who, nullptr);
    if (handle) {
        _log(5, "[V] %s(%d): Bootloader Detected\n", "usb_init", __LINE__);
        fprintf(out, "Pell Found [DFU Mode]\n");
        handle->mode = DEV_MODE_BOOT;
        return handle;
    }
    _log(3, "[I] bootloader not found\n");

    handle = dev_open_identity(&PELL_APP_ID, who, nullptr);
    if (handle) {
        _log(5, "[V] %s(%d): Application Detected\n", "usb_init", __LINE__);
        fprintf(out, "Pell found\n");
        handle->mode = DEV_MODE_APP;
        return handle;
    }
    _log(3, "[I] main device not found\n");
    fprintf(out, "no device found\n");
    return nullptr;
}

dev_handle *wait_for_device(int mode, int seconds)
{
    return wait_for_identity(mode, seconds, nullptr, nullptr);
}

dev_handle *wait_for_identity(int mode, int seconds, const dev_identity *who, int *ambiguous)
{
    // A negative span would never pass; a longer one than the clock arithmetic holds is cut
    // to the longest it does.
    if (seconds < 0) {
        _log(1, "[E] %s(%d): wait of %d seconds refused\n", "wait_for_device", __LINE__,
             seconds);
        return nullptr;
    }
    if (seconds > max_wait_seconds)
        seconds = max_wait_seconds;
    const uint64_t span_us = uint64_t(seconds) * 1000000u;

    struct timeval start;
    gettimeofday(&start, nullptr);
    if (time_has_elapsed_us(&start, span_us))
        return nullptr;
    for (;;) {
        int refused = 0;
        dev_handle *handle = search_once(mode, who, &refused);
        if (refused && ambiguous)
            *ambiguous = 1;
        if (handle || refused)
            return handle;
        if (time_has_elapsed_us(&start, span_us))
            return nullptr;
        // A short rest keeps the loop from enumerating the bus thousands of times a second.
        pause_between_searches();
    }
}

int hid_flush(dev_handle *handle)
{
    if (!handle || !handle->dev)
        return -1;
    drain_input(handle->dev, "hid_flush");
    return 0;
}

int hid_discard_pending(dev_handle *handle)
{
    if (!handle || !handle->dev)
        return -1;
    unsigned char scratch[HID_REPORT_SIZE];
    int dropped = 0;
    while (dropped < discard_report_cap &&
           hid_read_timeout(handle->dev, scratch, sizeof scratch, 0) > 0)
        ++dropped;
    if (dropped == discard_report_cap)
        _log(1, "[E] %s(%d): device keeps sending: %d waiting reports dropped\n", __func__,
             __LINE__, dropped);
    else if (dropped)
        _log(4, "[D] %s(%d): %d stale input reports dropped\n", __func__, __LINE__, dropped);
    return dropped;
}

int hid_dev_close(dev_handle *handle)
{
    if (!handle)
        return -1;
    if (!handle->dev) {
        _log(4, "[D] %s(%d): device already closed\n", __func__, __LINE__);
        return 0;
    }
    drain_input(handle->dev, __func__);
    hid_close(handle->dev);
    hidapi_handle_closed();
    handle->dev = nullptr;
    free(handle->id);
    free(handle);
    return 0;
}
