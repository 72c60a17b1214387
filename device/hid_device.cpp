// Discovery of the Pell x2 on the USB bus, opening it into a dev_handle, and closing it.
#include "device/device.h"

#include "device/hid_packet.h"
#include "support/log.h"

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
constexpr int device_string_chars = 255;
constexpr int max_wait_seconds = 2147; // seconds * 1 000 000 must fit a signed 32-bit value
constexpr long search_pause_ns = 5L * 1000 * 1000;

// hidapi leaves string fields null when the device does not supply them.
const wchar_t *wide_or_empty(const wchar_t *text)
{
    return text ? text : L"";
}
const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

bool entry_matches(const hid_device_info *entry, const dev_id *id)
{
    return entry->vendor_id == id->vid && entry->product_id == id->pid &&
           (id->iface == -1 || entry->interface_number == id->iface);
}

void print_entry_lines(const hid_device_info *entry)
{
    printf("  Manufacturer: %ls\n", wide_or_empty(entry->manufacturer_string));
    printf("  Product:      %ls\n", wide_or_empty(entry->product_string));
    printf("  Release:      %hx\n", entry->release_number);
    printf("  Interface:    %d\n", entry->interface_number);
}

void print_device_report(const hid_device_info *entry)
{
    printf("Device Used\n  type: %04hx %04hx\n  path: %s\n  serial_number: %ls", entry->vendor_id,
           entry->product_id, text_or_empty(entry->path), wide_or_empty(entry->serial_number));
    printf("\n");
    print_entry_lines(entry);
    printf("  Usage Page:   %d\n", entry->usage_page);
    printf("  Usage:        %d\n", entry->usage);
}

void log_device_strings(hid_device *dev)
{
    // One spare element keeps the text terminated whatever the backend writes.
    wchar_t text[device_string_chars + 1] = {};
    if (hid_get_manufacturer_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Manufacturer String: %ls\n", "hid_dev_open", __LINE__, text);
    text[0] = L'\0';
    if (hid_get_product_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Product String: %ls\n", "hid_dev_open", __LINE__, text);
    text[0] = L'\0';
    if (hid_get_serial_number_string(dev, text, device_string_chars) >= 0)
        _log(4, "[D] %s(%d): Serial Number String: %ls\n", "hid_dev_open", __LINE__, text);
    _log(4, "[D] %s(%d): \n", "hid_dev_open", __LINE__);
}

// Throws away input reports that are already waiting: one pass per report id, each pass
// reading until nothing arrives within the time-out.
void drain_input(hid_device *dev)
{
    unsigned char scratch[drain_read_size];
    for (unsigned char report_id = 1; report_id <= 2; ++report_id) {
        int got;
        do {
            scratch[0] = report_id;
            got = hid_read_timeout(dev, scratch, sizeof scratch, drain_timeout_ms);
        } while (got > 0);
    }
}

void install_operations(dev_handle *handle, hid_device *dev)
{
    handle->dev = dev;
    handle->send_packet = hid_send_packet;
    handle->recv_packet = hid_recv_packet;
    handle->unused_slot1 = nullptr;
    handle->unused_slot2 = nullptr;
    handle->flush = hid_flush;
    handle->close = hid_dev_close;
    handle->send_cmd = hid_send_cmd;
}

dev_handle *search_once(int mode)
{
    if (mode != DEV_MODE_APP) {
        dev_handle *handle = dev_open(&PELL_BOOT_ID);
        if (handle) {
            _log(5, "[V] %s(%d): Bootloader Detected\n", "wait_for_device", __LINE__);
            handle->mode = DEV_MODE_BOOT;
            return handle;
        }
        _log(3, "[I] bootloader not found\n");
        return nullptr;
    }
    dev_handle *handle = dev_open(&PELL_APP_ID);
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
    if (!id)
        return nullptr;
    auto *handle = static_cast<dev_handle *>(calloc(1, sizeof(dev_handle)));
    if (!handle) {
        _log(1, "[E] %s(%d): can't allocate memory\n", __func__, __LINE__);
        return nullptr;
    }
    if (hid_dev_open(handle, id) < 0) {
        _log(5, "[V] %s(%d): no device found\n", __func__, __LINE__);
        free(handle);
        return nullptr;
    }
    return handle;
}

int hid_dev_open(dev_handle *handle, const dev_id *id)
{
    if (!handle || !id)
        return -1;
    hid_init();
    hid_device_info *list = hid_enumerate(0, 0);
    if (!list)
        _log(3, "[I] error, device list couldn't enumerate\n");

    for (const hid_device_info *entry = list; entry; entry = entry->next) {
        if (!entry_matches(entry, id))
            continue;
        hid_device *dev = hid_open_path(entry->path);
        if (!dev) {
            printf("could not open device:\n");
            print_entry_lines(entry);
            continue;
        }
        print_device_report(entry);
        hid_free_enumeration(list);
        log_device_strings(dev);
        install_operations(handle, dev);

        handle->id = static_cast<dev_id *>(malloc(sizeof(dev_id)));
        if (!handle->id) {
            _log(1, "[E] %s(%d): can't allocate memory\n", __func__, __LINE__);
            hid_close(dev);
            handle->dev = nullptr;
            return -1;
        }
        *handle->id = *id;
        drain_input(dev);
        return 0;
    }

    hid_free_enumeration(list);
    _log(4, "[D] %s(%d): Device %X:%X not found\n", __func__, __LINE__, unsigned(id->vid),
         unsigned(id->pid));
    return -1;
}

dev_handle *usb_init(void)
{
    dev_handle *handle = dev_open(&PELL_BOOT_ID);
    if (handle) {
        _log(5, "[V] %s(%d): Bootloader Detected\n", __func__, __LINE__);
        printf("Pell Found [DFU Mode]\n");
        handle->mode = DEV_MODE_BOOT;
        return handle;
    }
    _log(3, "[I] bootloader not found\n");

    handle = dev_open(&PELL_APP_ID);
    if (handle) {
        _log(5, "[V] %s(%d): Application Detected\n", __func__, __LINE__);
        printf("Pell found\n");
        handle->mode = DEV_MODE_APP;
        return handle;
    }
    _log(3, "[I] main device not found\n");
    printf("no device found\n");
    return nullptr;
}

dev_handle *wait_for_device(int mode, int seconds)
{
    // A negative span would never pass; a longer one than the clock arithmetic holds is cut
    // to the longest it does.
    if (seconds < 0) {
        _log(1, "[E] %s(%d): wait of %d seconds refused\n", __func__, __LINE__, seconds);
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
        dev_handle *handle = search_once(mode);
        if (handle)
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
    drain_input(handle->dev);
    return 0;
}

int hid_dev_close(dev_handle *handle)
{
    if (!handle)
        return -1;
    if (!handle->dev) {
        _log(4, "[D] %s(%d): device already closed\n", __func__, __LINE__);
        return 0;
    }
    drain_input(handle->dev);
    hid_close(handle->dev);
    hid_exit();
    handle->dev = nullptr;
    free(handle->id);
    free(handle);
    return 0;
}
