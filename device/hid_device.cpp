// Discovery of the Pell x2 on the USB bus, opening it into a dev_handle, and closing it.
#include "device/device.h"

#include "device/device_internal.h"
#include "device/hid_packet.h"
#include "device/hidapi_session.h"
#include "device/hotplug.h"
#include "device/usb_identity.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/log.h"
#include "support/safe_text.h"
#include "support/trace_values.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <vector>

const dev_id PELL_BOOT_ID = {0x20A0, 0x0007, -1};
const dev_id PELL_APP_ID = {0x20A0, 0x0008, -1};

namespace
{

constexpr int drain_timeout_ms = 100;
constexpr int drain_read_size = 64;
// A device that never stops sending must not hold an open or a close forever.
constexpr int drain_report_cap = 256;
constexpr int64_t drain_time_cap_us = 2000000;
constexpr int discard_report_cap = 64;
constexpr int max_wait_seconds = 2147; // seconds * 1 000 000 must fit a signed 32-bit value
// Between hot-plug events the bus is listed again this often, in case an event was missed.
constexpr int64_t relist_interval_us = 250000;

// A device's own text on the console: escaped where a terminal would obey it.
std::string shown(const char *text)
{
    return safe_text(text);
}

void print_node_lines(FILE *out, const dev_node *node)
{
    fprintf(out, "  Manufacturer: %s\n", shown(node->manufacturer).c_str());
    fprintf(out, "  Product:      %s\n", shown(node->product).c_str());
    trace_values_line(out, trace_values_of(TRACE_DEVICE_RELEASE, node->release),
                      "  Release:      %hx\n", node->release);
    fprintf(out, "  Interface:    %d\n", node->interface_number);
}

void print_device_report(FILE *out, const dev_node *node)
{
    fputs("Device Used\n", out);
    trace_values_line(out, trace_values_of(TRACE_DEVICE_TYPE, node->vendor_id, node->product_id),
                      "  type: %04hx %04hx\n", node->vendor_id, node->product_id);
    fprintf(out, "  path: %s\n  serial_number: %s", shown(node->path).c_str(),
            shown(node->who.serial).c_str());
    fprintf(out, "\n");
    print_node_lines(out, node);
    fprintf(out, "  Usage Page:   %d\n", node->usage_page);
    fprintf(out, "  Usage:        %d\n", node->usage);
}

// The strings come from the listing: hidapi 0.13's hidraw getters re-read the node's uevent
// unchecked, and crash when the device has just left.
void log_device_strings(const dev_node *node)
{
    PELL_LOG_AS(4, "hid_dev_open", "Manufacturer String: %s\n", shown(node->manufacturer).c_str());
    PELL_LOG_AS(4, "hid_dev_open", "Product String: %s\n", shown(node->product).c_str());
    PELL_LOG_AS(4, "hid_dev_open", "Serial Number String: %s\n", shown(node->who.serial).c_str());
    PELL_LOG_AS(4, "hid_dev_open", "\n");
}

// Throws away input reports that are already waiting: one pass per report id, each pass
// reading until nothing arrives within the time-out, the whole drain bounded in reports and
// time.
void drain_input(hid_device *dev)
{
    const int64_t start = clock_now_us();
    unsigned char scratch[drain_read_size];
    int drained = 0;
    for (unsigned char report_id = 1; report_id <= 2; ++report_id) {
        int got;
        do {
            scratch[0] = report_id;
            got = hid_read_timeout(dev, scratch, sizeof scratch, drain_timeout_ms);
            drained += got > 0;
            if (drained >= drain_report_cap || clock_elapsed(start, drain_time_cap_us)) {
                PELL_LOG(1, "device keeps sending: stopped draining after %d reports\n", drained);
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

// The nodes that could be the device `who` names, in either mode: with nothing known, every
// Pell x2; with a serial alone, those without a location that have it.
int count_lookalikes(const std::vector<dev_node> &nodes, const dev_identity *who)
{
    int count = 0;
    for (const dev_node &node : nodes)
        count += node_is_pell(&node) && identity_matches(who, &node.who);
    return count;
}

// Without a location, a choice between several devices that could be the one wanted would be a
// guess.
bool refuse_to_guess(const std::vector<dev_node> &nodes, const dev_id *id, const dev_identity *who)
{
    if (!who || who->location[0])
        return false;
    const int lookalikes = count_lookalikes(nodes, who);
    if (lookalikes < 2)
        return false;
    PELL_LOG_AS(1, "hid_dev_open",
                "%d Pell x2 on the bus could be the device wanted (%X:%X, no location known): "
                "not guessing which one\n",
                lookalikes, unsigned(id->vid), unsigned(id->pid));
    return true;
}

// Fills the handle around a device just opened; -1 (device closed again) when out of memory.
int adopt_device(dev_handle *handle, hid_device *dev, const dev_id *id, const dev_node *node)
{
    log_device_strings(node);
    install_operations(handle, dev);
    handle->who = node->who;
    handle->id = static_cast<dev_id *>(malloc(sizeof(dev_id)));
    if (!handle->id) {
        PELL_LOG_AS(1, "hid_dev_open", "can't allocate memory\n");
        hid_close(dev);
        hidapi_handle_closed();
        handle->dev = nullptr;
        return -1;
    }
    *handle->id = *id;
    drain_input(dev);
    return 0;
}

// Why a listed device did not open: its node refuses this user, another program holds it, or it
// went away meanwhile.
dev_error_code open_failure(const char *path, int open_errno)
{
    if (open_errno == EBUSY)
        return DEV_ERR_IN_USE;
    if (open_errno == EACCES || open_errno == EPERM || dev_access_denied(path))
        return DEV_ERR_NO_PERMISSION;
    return DEV_ERR_NOT_FOUND;
}

// Opens the listed node by path; on failure says so with its lines and sets *failure.
hid_device *open_node(const dev_node *node, dev_error_code *failure)
{
    const hidapi_bus_hold bus;
    errno = 0;
    hid_device *dev = hid_open_path(node->path);
    if (!dev) {
        *failure = open_failure(node->path, errno);
        fprintf(console(), "could not open device:\n");
        print_node_lines(console(), node);
        return nullptr;
    }
    hidapi_handle_opened();
    return dev;
}

// The open of hid_dev_open, restricted to the device `who` when given (null: the first match).
dev_error open_device(dev_handle *handle, const dev_id *id, const dev_identity *who)
{
    std::vector<dev_node> nodes;
    // A device known by its location is searched for there: no other device's strings are read.
    const char *only_at = who && who->location[0] ? who->location : nullptr;
    if (dev_list_nodes(0, &nodes, only_at) <= 0)
        _log(3, "[I] error, device list couldn't enumerate\n");
    if (refuse_to_guess(nodes, id, who))
        return dev_error_of(DEV_ERR_AMBIGUOUS);
    dev_error_code failure = DEV_ERR_NOT_FOUND;
    for (const dev_node &node : nodes) {
        if (!node_matches(&node, id))
            continue;
        if (who && !identity_matches(who, &node.who))
            continue; // another device: never opened on this one's behalf
        hid_device *dev = open_node(&node, &failure);
        if (!dev)
            continue;
        print_device_report(console(), &node);
        if (adopt_device(handle, dev, id, &node) < 0)
            return dev_error_of(DEV_ERR_NO_MEMORY);
        return dev_error_of(DEV_OK);
    }
    PELL_LOG_VALUES_AS(4, "hid_dev_open", trace_values_of(TRACE_DEVICE_NOT_FOUND, id->vid, id->pid),
                       "Device %X:%X not found\n", unsigned(id->vid), unsigned(id->pid));
    return dev_error_of(failure);
}

dev_handle *open_handle(const dev_id *id, const dev_identity *who, dev_error *error)
{
    dev_error ignored;
    dev_error &result = error ? *error : ignored;
    result = dev_error_of(DEV_ERR_NOT_FOUND);
    if (!id)
        return nullptr;
    auto *handle = static_cast<dev_handle *>(calloc(1, sizeof(dev_handle)));
    if (!handle) {
        PELL_LOG_AS(1, "dev_open", "can't allocate memory\n");
        result = dev_error_of(DEV_ERR_NO_MEMORY);
        return nullptr;
    }
    result = open_device(handle, id, who);
    if (dev_failed(result)) {
        PELL_LOG_AS(5, "dev_open", "no device found\n");
        free(handle);
        return nullptr;
    }
    return handle;
}

dev_handle *search_once(int mode, const dev_identity *who, dev_error *error)
{
    if (mode != DEV_MODE_APP) {
        dev_handle *handle = dev_open_identity(&PELL_BOOT_ID, who, error);
        if (handle) {
            PELL_LOG_AS(5, "wait_for_device", "Bootloader Detected\n");
            handle->mode = DEV_MODE_BOOT;
            return handle;
        }
        _log(3, "[I] bootloader not found\n");
        return nullptr;
    }
    dev_handle *handle = dev_open_identity(&PELL_APP_ID, who, error);
    if (handle) {
        PELL_LOG_AS(5, "wait_for_device", "Application Detected\n");
        handle->mode = DEV_MODE_APP;
        return handle;
    }
    _log(3, "[I] main device not found\n");
    return nullptr;
}

// An add event that could be the device `who` names (any, without a known location).
bool awaited_arrival(hotplug_monitor *monitor, const dev_identity *who)
{
    bool arrived = false;
    hotplug_event event;
    while (hotplug_read(monitor, &event) == 1)
        arrived |= event.added && (!who || !who->location[0] || !event.location[0] ||
                                   strcmp(event.location, who->location) == 0);
    return arrived;
}

// Waits on the monitor's descriptor for up to `span_us` on the thread's clock; true when it
// became readable.
bool monitor_readable(hotplug_monitor *monitor, int64_t span_us)
{
    struct pollfd ready = {hotplug_fd(monitor), POLLIN, 0};
    const int timeout_ms = int((span_us + 999) / 1000);
    const int polled = clock_poll(&ready, 1, timeout_ms);
    if (polled == 0 || (polled < 0 && errno == EINTR))
        return false;
    if (polled > 0 && (ready.revents & POLLIN))
        return true;
    clock_sleep_us(span_us); // a broken monitor: wait out the span rather than spin
    return false;
}

// Returns when the device `who` may have arrived (an add event at its port) or after `span_us`
// on the clock.
void wait_for_arrival(hotplug_monitor *monitor, const dev_identity *who, int64_t span_us)
{
    if (!monitor) {
        clock_sleep_us(span_us);
        return;
    }
    const int64_t start = clock_now_us();
    for (int64_t left = span_us; left > 0; left = span_us - (clock_now_us() - start))
        if (monitor_readable(monitor, left) && awaited_arrival(monitor, who))
            return;
}

} // namespace

dev_handle *dev_open(const dev_id *id)
{
    return open_handle(id, nullptr, nullptr);
}

dev_handle *dev_open_identity(const dev_id *id, const dev_identity *who, dev_error *error)
{
    return open_handle(id, who, error);
}

int hid_dev_open(dev_handle *handle, const dev_id *id)
{
    if (!handle || !id)
        return -1;
    return dev_failed(open_device(handle, id, nullptr)) ? -1 : 0;
}

dev_handle *usb_init(void)
{
    return usb_init_identity(nullptr);
}

dev_handle *usb_init_identity(const dev_identity *who, dev_error *error)
{
    FILE *out = console();
    dev_error boot_failure = dev_error_of(DEV_ERR_NOT_FOUND);
    dev_handle *handle = dev_open_identity(&PELL_BOOT_ID, who, &boot_failure);
    if (handle) {
        PELL_LOG_AS(5, "usb_init", "Bootloader Detected\n");
        fprintf(out, "Pell Found [DFU Mode]\n");
        handle->mode = DEV_MODE_BOOT;
        return handle;
    }
    _log(3, "[I] bootloader not found\n");

    dev_error app_failure = dev_error_of(DEV_ERR_NOT_FOUND);
    handle = dev_open_identity(&PELL_APP_ID, who, &app_failure);
    if (handle) {
        PELL_LOG_AS(5, "usb_init", "Application Detected\n");
        fprintf(out, "Pell found\n");
        handle->mode = DEV_MODE_APP;
        return handle;
    }
    _log(3, "[I] main device not found\n");
    fprintf(out, "no device found\n");
    // A node that was there and refused says more than the mode the device was not in.
    if (error)
        *error = app_failure.code == DEV_ERR_NOT_FOUND ? boot_failure : app_failure;
    return nullptr;
}

dev_handle *wait_for_device(int mode, int seconds)
{
    return wait_for_identity(mode, seconds, nullptr, nullptr);
}

dev_handle *wait_for_identity(int mode, int seconds, const dev_identity *who, dev_error *error)
{
    dev_error ignored;
    dev_error &result = error ? *error : ignored;
    result = dev_error_of(DEV_ERR_NOT_FOUND);
    // A negative span would never pass; a longer one than the clock arithmetic holds is cut
    // to the longest it does.
    if (seconds < 0) {
        PELL_LOG_AS(1, "wait_for_device", "wait of %d seconds refused\n", seconds);
        return nullptr;
    }
    if (seconds > max_wait_seconds)
        seconds = max_wait_seconds;
    const int64_t span_us = int64_t(seconds) * 1000000;

    const int64_t start = clock_now_us();
    if (span_us == 0)
        return nullptr;
    // Watching starts before the first search, so that an arrival right after it still wakes us.
    hotplug_owner monitor(hotplug_open());
    for (;;) {
        dev_handle *handle = search_once(mode, who, &result);
        if (handle || result.code == DEV_ERR_AMBIGUOUS)
            return handle;
        const int64_t left_us = span_us - (clock_now_us() - start);
        if (left_us <= 0)
            return nullptr;
        wait_for_arrival(monitor.get(), who, std::min(left_us, relist_interval_us));
    }
}

int hid_flush(dev_handle *handle)
{
    if (!handle || !handle->dev)
        return -1;
    drain_input(handle->dev);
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
        PELL_LOG(1, "device keeps sending: %d waiting reports dropped\n", dropped);
    else if (dropped)
        PELL_LOG(4, "%d stale input reports dropped\n", dropped);
    return dropped;
}

int hid_dev_close(dev_handle *handle)
{
    if (!handle)
        return -1;
    if (!handle->dev) {
        PELL_LOG(4, "device already closed\n");
        return 0;
    }
    drain_input(handle->dev);
    hid_close(handle->dev);
    hidapi_handle_closed();
    handle->dev = nullptr;
    free(handle->id);
    free(handle);
    return 0;
}
