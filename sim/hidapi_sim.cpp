// The hidapi entry points, answered by the simulated device instead of the kernel.
#include "sim/sim_state.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

using namespace pellsim;
using namespace pellsim::detail;

namespace
{

const wchar_t *const kDisconnected = L"device disconnected";
// Ghosts show the device's application strings under another product name.
const wchar_t *const kGhostProduct = L"Pell x2 auxiliary interface";

char *copy_text(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

wchar_t *copy_wide(const wchar_t *text)
{
    const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t *copy = static_cast<wchar_t *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

struct Entry {
    std::string path;
    uint16_t vid;
    uint16_t pid;
    uint16_t release;
    const wchar_t *manufacturer;
    const wchar_t *product;
    const wchar_t *serial;
    int interface_number;
};

Entry real_entry()
{
    const State &s = state();
    const Identity &id = identity(s.mode);
    return Entry{real_path(),     0x20A0,     id.pid,    id.release,
                 id.manufacturer, id.product, id.serial, s.interface_number};
}

Entry ghost_entry(size_t index)
{
    const Ghost &g = state().ghosts[index];
    const Identity &app = identity(Mode::Application);
    return Entry{ghost_path(index), g.vid,         g.pid,      app.release,
                 app.manufacturer,  kGhostProduct, app.serial, g.interface_number};
}

// Everything on the bus right now, in the order the kernel would list it.
std::vector<Entry> bus_entries()
{
    advance();
    const State &s = state();
    std::vector<Entry> entries;
    for (size_t i = 0; i < s.ghosts.size(); ++i)
        if (s.ghosts[i].before_device)
            entries.push_back(ghost_entry(i));
    if (s.attached)
        entries.push_back(real_entry());
    for (size_t i = 0; i < s.ghosts.size(); ++i)
        if (!s.ghosts[i].before_device)
            entries.push_back(ghost_entry(i));
    return entries;
}

hid_device_info *make_info(const Entry &e)
{
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = copy_text(e.path);
    info->vendor_id = e.vid;
    info->product_id = e.pid;
    info->serial_number = copy_wide(e.serial);
    info->release_number = e.release;
    info->manufacturer_string = copy_wide(e.manufacturer);
    info->product_string = copy_wide(e.product);
    info->usage_page = 0xFF00;
    info->usage = 1;
    info->interface_number = e.interface_number;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

hid_device *new_handle(bool ghost, uint64_t session)
{
    return new hid_device_{ghost, session, L"Success"};
}

bool ghost_live(const hid_device *dev)
{
    return dev->session == state().ghost_generation;
}

void set_error(hid_device *dev, const wchar_t *text)
{
    if (dev)
        dev->error = text;
    else
        state().last_error = text;
}

void sleep_until(TimePoint t)
{
    if (t > Clock::now())
        std::this_thread::sleep_until(t);
}

// A read that finds nothing waits its time-out, unless fast reads are on.
int wait_for_nothing(int milliseconds)
{
    if (state().fast_reads || milliseconds == 0)
        return 0;
    // A blocking read on a device that will never answer: wait long rather than forever.
    const int wait = milliseconds < 0 ? 10000 : milliseconds;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    return 0;
}

const Identity *string_source(hid_device *dev)
{
    if (!dev)
        return nullptr;
    if (dev->ghost)
        return ghost_live(dev) ? &identity(Mode::Application) : nullptr;
    return handle_live(dev) ? &identity(state().mode) : nullptr;
}

int copy_string(hid_device *dev, const wchar_t *text, wchar_t *out, size_t maxlen)
{
    if (!text || !out || maxlen == 0) {
        set_error(dev, text ? L"no buffer" : kDisconnected);
        return -1;
    }
    std::wcsncpy(out, text, maxlen - 1);
    out[maxlen - 1] = L'\0';
    return 0;
}

} // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    ++state().init_calls;
    return 0;
}

// Nothing to shut down: the device model outlives any one hidapi session.
int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    ++state().exit_calls;
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id)
{
    State &s = state();
    ++s.enumerate_calls;
    hid_device_info *head = nullptr;
    hid_device_info **tail = &head;
    for (const Entry &e : bus_entries()) {
        if ((vendor_id && e.vid != vendor_id) || (product_id && e.pid != product_id))
            continue;
        *tail = make_info(e);
        if (!*tail)
            break;
        tail = &(*tail)->next;
    }
    if (head)
        ++s.enumerations_outstanding;
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    if (!devs)
        return;
    --state().enumerations_outstanding;
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path)
{
    advance();
    State &s = state();
    if (path && s.attached && real_path() == path) {
        hid_device *dev = new_handle(false, s.session);
        on_open();
        return dev;
    }
    for (size_t i = 0; path && i < s.ghosts.size(); ++i) {
        if (ghost_path(i) != path)
            continue;
        if (!s.ghosts[i].opens)
            break;
        ++s.open_handles;
        return new_handle(true, s.ghost_generation);
    }
    s.last_error = L"hid_open_path: no such device";
    return nullptr;
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t *serial_number)
{
    for (const Entry &e : bus_entries()) {
        if (e.vid != vendor_id || e.pid != product_id)
            continue;
        if (serial_number && std::wcscmp(serial_number, e.serial) != 0)
            continue;
        return hid_open_path(e.path.c_str());
    }
    state().last_error = L"hid_open: no such device";
    return nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!dev) {
        state().last_error = L"hid_write: no device";
        return -1;
    }
    if (!data || length != kReportSize) {
        set_error(dev, L"hid_write: the output report is 65 bytes");
        return -1;
    }
    if (dev->ghost)
        return ghost_live(dev) ? static_cast<int>(length) : (set_error(dev, kDisconnected), -1);
    if (!handle_live(dev)) {
        set_error(dev, kDisconnected);
        return -1;
    }
    State &s = state();
    TimePoint accepted_at = Clock::now();
    if (s.usb_full_speed) {
        accepted_at = std::max(frame_ceil(accepted_at), s.out_free_at);
        sleep_until(accepted_at);
        s.out_free_at = accepted_at + std::chrono::milliseconds(1);
    }
    if (!on_output_report(data, accepted_at)) {
        set_error(dev, L"hid_write: write error");
        return -1;
    }
    return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data,
                                                 size_t length, int milliseconds)
{
    if (!dev) {
        state().last_error = L"hid_read_timeout: no device";
        return -1;
    }
    if (dev->ghost) {
        if (!ghost_live(dev)) {
            set_error(dev, kDisconnected);
            return -1;
        }
        return wait_for_nothing(milliseconds);
    }
    if (!handle_live(dev)) {
        set_error(dev, kDisconnected);
        return -1;
    }
    State &s = state();
    if (s.read_error_pending) {
        s.read_error_pending = false;
        set_error(dev, L"hid_read_timeout: read error");
        return -1;
    }
    if (s.input.empty())
        return wait_for_nothing(milliseconds);
    const TimePoint ready = s.input.front().available_at;
    if (ready > Clock::now()) {
        const bool in_time =
            milliseconds < 0 || ready <= Clock::now() + std::chrono::milliseconds(milliseconds);
        if (!in_time) {
            if (!s.fast_reads)
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return 0;
        }
        sleep_until(ready);
    }
    const InputReport report = pop_input();
    const size_t count = std::min(length, static_cast<size_t>(report.delivered));
    if (data)
        std::memcpy(data, report.bytes.data(), count);
    return static_cast<int>(count);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_read_timeout(dev, data, length, -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int)
{
    return dev ? 0 : -1;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device *dev, const unsigned char *,
                                                        size_t)
{
    set_error(dev, L"feature reports are not supported");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device *dev, unsigned char *, size_t)
{
    set_error(dev, L"feature reports are not supported");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device *dev, unsigned char *, size_t)
{
    set_error(dev, L"input report requests are not supported");
    return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    if (!dev)
        return;
    if (dev->ghost)
        --state().open_handles;
    else
        on_close(dev);
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    const Identity *id = string_source(dev);
    return copy_string(dev, id ? id->manufacturer : nullptr, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    const Identity *id = string_source(dev);
    const wchar_t *product = id ? id->product : nullptr;
    if (dev && dev->ghost && id)
        product = kGhostProduct;
    return copy_string(dev, product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *dev, wchar_t *string,
                                                     size_t maxlen)
{
    const Identity *id = string_source(dev);
    return copy_string(dev, id ? id->serial : nullptr, string, maxlen);
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_get_device_info(hid_device *dev)
{
    set_error(dev, L"hid_get_device_info is not supported");
    return nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t)
{
    set_error(dev, L"indexed strings are not supported");
    return -1;
}

HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    if (!dev)
        return state().last_error.c_str();
    return dev->error.c_str();
}

HID_API_EXPORT const struct hid_api_version *HID_API_CALL hid_version(void)
{
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                         HID_API_VERSION_PATCH};
    return &version;
}

HID_API_EXPORT const char *HID_API_CALL hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

} // extern "C"
