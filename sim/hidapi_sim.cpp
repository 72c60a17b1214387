// The hidapi entry points, answered by the simulated bus instead of the kernel. Every call takes
// the bus's lock for its bookkeeping only: waits (a read's time-out, a write paced to USB
// frames) happen with the lock released, so calls on different handles run side by side.
#include "device/usb_identity.h"
#include "sim/bus.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

using namespace pellsim;
using namespace pellsim::detail;

namespace
{

// Answers the hidapi calls and the platform's node listing from one shared simulated bus. Listings
// turn bus_entries() into hidapi records or dev_node values, while opened handles lead reads and
// writes to a device's model or to a ghost that has none. A handle remembers the bus generation
// and the device's stay from when it was opened. handle_live() compares both and must be asked
// under the lock before the device pointer is followed, and again after a wait, since the bus can
// change while the lock is released.
const wchar_t *const kDisconnected = L"device disconnected";
// Ghosts show the application's strings under another product name.
const wchar_t *const kGhostProduct = L"Pell x2 auxiliary interface";
// Stands in for "forever" when a time-out is negative, so a read that nothing will answer returns
// 0 after ten seconds instead of hanging.
constexpr std::chrono::seconds kLongestIdleWait(10);

// hid_error(NULL) tells the calling thread's own last failure.
thread_local std::wstring last_error = L"Success";

// CPU time the callers' threads spent inside the simulated bus: its device models and its USB
// timing, which a benchmark takes out of the process's time to tell the upgrader's own.
std::atomic<int64_t> cpu_spent_ns{0};

// Counts processor time of the calling thread only, so time slept in a paced write or a waiting
// read adds next to nothing.
int64_t thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Adds the calling thread's CPU time over its life to cpu_spent_ns.
class cpu_meter
{
  public:
    cpu_meter() : start_ns_(thread_cpu_ns()) {}
    // Entry points declare the meter before taking the lock, so it is destroyed last and covers
    // the unlocking too. hid_open() and hid_read() have no meter of their own: the functions they
    // call have one, and nesting would count the same time twice.
    ~cpu_meter() { cpu_spent_ns += thread_cpu_ns() - start_ns_; }
    // A copy would add the same span a second time when it is destroyed.
    cpu_meter(const cpu_meter &) = delete;
    cpu_meter &operator=(const cpu_meter &) = delete;

  private:
    int64_t start_ns_;
};

// The texts are string literals, so the bare pointers stay valid for the whole run and nobody
// frees them.
struct Identity {
    uint16_t pid;
    uint16_t release;
    const wchar_t *manufacturer;
    const wchar_t *product;
};

const Identity kBootIdentity{0x0007, 0x0104, L"Vanto", L"Pell x2 Bootloader"};
const Identity kAppIdentity{0x0008, 0x0100, L"Vanto", L"Pell x2"};

const Identity &identity(Mode mode)
{
    return mode == Mode::Bootloader ? kBootIdentity : kAppIdentity;
}

std::wstring widen(const std::string &text)
{
    // Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would
    // become several wide ones.
    return std::wstring(text.begin(), text.end());
}

// A snapshot of one node, from which both listings are built. Path, location and serial are
// copies, so an entry does not depend on the bus staying as it was.
struct Entry {
    std::string path;
    uint16_t vid;
    uint16_t pid;
    uint16_t release;
    const wchar_t *manufacturer;
    const wchar_t *product;
    std::wstring serial;
    int interface_number;
    std::string location;    // "" for a ghost: it tells none
    std::string serial_utf8; // as the bus keeps it
};

Entry device_entry(const DeviceSlot &s)
{
    // The mode picks the identity, so the same device is listed with another product id after it
    // reboots into the other mode.
    const Identity &id = identity(s.model.mode());
    return Entry{node_path(s.node), 0x20A0,     id.pid,          id.release,
                 id.manufacturer,   id.product, widen(s.serial), s.interface_number,
                 s.location,        s.serial};
}

Entry ghost_entry(const Bus &b, const GhostEntry &g)
{
    const Identity &app = identity(Mode::Application);
    // A ghost shows the first device's serial, as if it were another interface of it. This needs
    // at least one device on the bus.
    const std::string &serial = Bus::slot(*b.devices.front()).serial;
    return Entry{node_path(g.node), g.ghost.vid,   g.ghost.pid,   app.release,
                 app.manufacturer,  kGhostProduct, widen(serial), g.ghost.interface_number,
                 "",                serial};
}

// Everything on the bus right now, in the order the kernel would list it.
std::vector<Entry> bus_entries(Bus &b)
{
    // Time is brought up to now before listing, so a device whose reboot is due can appear. The
    // caller holds the bus's lock.
    b.advance(sim_now());
    std::vector<Entry> entries;
    for (const GhostEntry &g : b.ghosts)
        if (g.ghost.before_device)
            entries.push_back(ghost_entry(b, g));
    for (const DeviceSlot *s : b.listed())
        entries.push_back(device_entry(*s));
    for (const GhostEntry &g : b.ghosts)
        if (!g.ghost.before_device)
            entries.push_back(ghost_entry(b, g));
    return entries;
}

char *copy_text(const std::string &text)
{
    // Allocated with malloc because hid_free_enumeration() releases it with free. The extra byte
    // holds the terminator.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

wchar_t *copy_wide(const wchar_t *text)
{
    // wcslen() counts characters, so the size is scaled to bytes, terminator included.
    const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t *copy = static_cast<wchar_t *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

hid_device_info *make_info(const Entry &e)
{
    // The zeroed memory leaves `next` null, which ends the list. If a text cannot be copied, its
    // field stays null, and free() accepts that.
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = copy_text(e.path);
    info->vendor_id = e.vid;
    info->product_id = e.pid;
    info->serial_number = copy_wide(e.serial.c_str());
    info->release_number = e.release;
    info->manufacturer_string = copy_wide(e.manufacturer);
    info->product_string = copy_wide(e.product);
    info->usage_page = 0xFF00;
    info->usage = 1;
    info->interface_number = e.interface_number;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// The bus's own texts are ASCII.
void copy_ascii(const wchar_t *text, char *out, size_t size)
{
    size_t len = 0;
    // Stops one short of `size` to leave room for the terminator: "Pell" in a buffer of 4 becomes
    // "Pel". A null text gives an empty string. `size` must be at least 1, as the terminator is
    // written in any case.
    for (; text && *text && len + 1 < size; ++text)
        out[len++] = char(*text);
    out[len] = '\0';
}

dev_node make_node(const Entry &e)
{
    dev_node node{};
    // snprintf() cuts a text that is too long for the node's fixed array and still terminates it.
    std::snprintf(node.path, sizeof node.path, "%s", e.path.c_str());
    node.vendor_id = e.vid;
    node.product_id = e.pid;
    node.release = e.release;
    node.interface_number = e.interface_number;
    node.usage_page = 0xFF00;
    node.usage = 1;
    std::snprintf(node.who.location, sizeof node.who.location, "%s", e.location.c_str());
    std::snprintf(node.who.serial, sizeof node.who.serial, "%s", e.serial_utf8.c_str());
    copy_ascii(e.manufacturer, node.manufacturer, sizeof node.manufacturer);
    copy_ascii(e.product, node.product, sizeof node.product);
    return node;
}

void set_error(hid_device *dev, const wchar_t *text)
{
    // Without a handle the text goes to the calling thread's own error, so callers may pass a null
    // handle straight through.
    if (dev)
        dev->error = text;
    else
        last_error = text;
}

// The handle's node is still there (for a device: it has not left since the handle was opened).
bool handle_live(const Bus &b, const hid_device *dev)
{
    // The generation must be compared first: after a reset() the device pointer may lead to a
    // device that no longer exists.
    if (dev->generation != b.generation)
        return false;
    // A device that left and came back is attached again but on a new stay, so handles from before
    // remain dead. A ghost has no stay and lives as long as its generation.
    return !dev->device ||
           (dev->device->model.attached() && dev->device->model.stay() == dev->stay);
}

hid_device *open_device(Bus &b, DeviceSlot &s)
{
    if (s.access_denied) {
        last_error = L"hid_open_path: Permission denied";
        return nullptr;
    }
    // The stay recorded here is what handle_live() and hid_close() later hold against the device's
    // current one.
    hid_device *dev = new hid_device_{b.generation, &s, 0, s.model.stay(), L"Success"};
    // Counted for the device and for the bus; hid_close() takes back both.
    ++s.open_handles;
    ++b.open_handles;
    s.model.host_opened(sim_now());
    // Opening can make the device queue input, so reads already waiting on it are woken to look
    // again.
    s.reads->notify_all();
    return dev;
}

hid_device *open_ghost(Bus &b, const char *path)
{
    for (size_t i = 0; i < b.ghosts.size(); ++i) {
        if (node_path(b.ghosts[i].node) != path)
            continue;
        // A ghost that does not open gives the same error as a path that is not there.
        if (!b.ghosts[i].ghost.opens)
            break;
        ++b.open_handles;
        return new hid_device_{b.generation, nullptr, i, 0, L"Success"};
    }
    last_error = L"hid_open_path: no such device";
    return nullptr;
}

// A read that finds nothing: it waits until `end` (or the handle dies) unless `fast`.
int wait_for_nothing(Bus &b, std::unique_lock<std::mutex> &lock, hid_device *dev, bool fast,
                     int milliseconds, TimePoint end)
{
    if (fast || milliseconds == 0)
        return 0;
    // Being listed as a condition, the handle's death ends the wait early. The wait also returns
    // at `end`, so the next check tells a plain time-out (0) from a disconnect (-1).
    wait_until(b.changed, lock, end, [&] { return !handle_live(b, dev); });
    if (handle_live(b, dev))
        return 0;
    set_error(dev, kDisconnected);
    return -1;
}

// Reads from a device's queue: a report due within the time-out is waited for; otherwise the
// read waits its time-out, woken early by anything the device queues meanwhile.
int read_device(Bus &b, std::unique_lock<std::mutex> &lock, hid_device *dev, unsigned char *data,
                size_t length, int milliseconds)
{
    const TimePoint start = sim_now();
    // The deadline is fixed once, before the loop, so repeated wake-ups cannot stretch the
    // time-out.
    const TimePoint end = start + (milliseconds < 0 ? std::chrono::milliseconds(kLongestIdleWait)
                                                    : std::chrono::milliseconds(milliseconds));
    for (;;) {
        // Checked on every round, since each wait released the lock and the device may have left
        // or been replaced meanwhile.
        if (!handle_live(b, dev)) {
            set_error(dev, kDisconnected);
            return -1;
        }
        DeviceSlot &s = *dev->device;
        const DeviceModel::Input in = s.model.take_input(sim_now());
        b.sync(s); // the reset reply's last report takes the device off the bus
        if (in.status == DeviceModel::Input::Ready) {
            // The report has already left the queue, so whatever does not fit is lost: a 64-byte
            // buffer gets the first 64 of 65 bytes.
            const size_t count = std::min(length, static_cast<size_t>(in.delivered));
            if (data)
                std::memcpy(data, in.bytes.data(), count);
            return static_cast<int>(count);
        }
        if (in.status == DeviceModel::Input::Error) {
            set_error(dev, L"hid_read_timeout: read error");
            return -1;
        }
        if (!handle_live(b, dev)) { // a scripted device left the bus during this read
            set_error(dev, kDisconnected);
            return -1;
        }
        // With a time-out of 100 ms, a report due in 60 ms is waited for. One due in 150 ms is
        // not: the read then waits out its 100 ms and returns 0, leaving the report queued.
        const bool due_in_time =
            in.status == DeviceModel::Input::Later && (milliseconds < 0 || in.ready_at <= end);
        // Held here: a reset() may replace the device while its read waits.
        const std::shared_ptr<std::condition_variable> wake = s.reads;
        if (due_in_time) {
            // No condition is needed: after an early or spurious wake-up the loop asks the model
            // again.
            wait_until(*wake, lock, in.ready_at, nullptr);
            continue;
        }
        // Nothing reaches a scripted device's host but through its script: no use waiting.
        if (s.fast_reads || s.model.scripted() || milliseconds == 0 || sim_now() >= end)
            return 0;
        wait_until(*wake, lock, end, nullptr);
    }
}

const Identity *string_source(const Bus &b, hid_device *dev)
{
    // Null tells the string getters that the handle cannot answer, and copy_string() turns it into
    // an error.
    if (!dev || !handle_live(b, dev))
        return nullptr;
    return &identity(dev->device ? dev->device->model.mode() : Mode::Application);
}

int copy_string(hid_device *dev, const wchar_t *text, wchar_t *out, size_t maxlen)
{
    if (!text || !out || maxlen == 0) {
        // A null text means the handle is dead; otherwise the caller's buffer is at fault.
        set_error(dev, text ? L"no buffer" : kDisconnected);
        return -1;
    }
    // wcsncpy() leaves a cut text unterminated, so the last element is set by hand. A cut text
    // still counts as success.
    std::wcsncpy(out, text, maxlen - 1);
    out[maxlen - 1] = L'\0';
    return 0;
}

} // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    // Only counted: none of the calls below checks that this one came first.
    ++bus().init_calls;
    return 0;
}

// Nothing to shut down: the bus outlives any one hidapi session.
int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    ++bus().exit_calls;
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.enumerate_calls;
    hid_device_info *head = nullptr;
    // `tail` points at the link to fill next, so the first entry needs no special case and the
    // bus's order is kept.
    hid_device_info **tail = &head;
    for (const Entry &e : bus_entries(b)) {
        // An id of 0 matches everything, for the vendor and the product separately.
        if ((vendor_id && e.vid != vendor_id) || (product_id && e.pid != product_id))
            continue;
        *tail = make_info(e);
        // When memory runs out, the list built so far is returned, properly ended.
        if (!*tail)
            break;
        tail = &(*tail)->next;
    }
    // An empty list is returned as null and not counted, in step with hid_free_enumeration(),
    // which ignores null.
    if (head)
        ++b.enumerations_outstanding;
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    if (!devs)
        return;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        --bus().enumerations_outstanding;
    }
    while (devs) {
        // Read before the node is freed. The lock is already released here, because the list
        // belongs to the caller and not to the bus.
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
    const cpu_meter meter;
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Done before the lookup, so a device whose reboot has just come due can be opened without
    // listing the bus first.
    b.advance(sim_now());
    if (!path) {
        last_error = L"hid_open_path: no path";
        return nullptr;
    }
    // Devices are searched before ghosts, so a device wins if both have the same path.
    if (DeviceSlot *s = b.listed_at(path))
        return open_device(b, *s);
    return open_ghost(b, path);
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t *serial_number)
{
    std::string path;
    {
        // The block gives the lock back before hid_open_path() takes it again; std::mutex is not
        // recursive and would deadlock. If the device leaves in between, hid_open_path() fails
        // with its own error.
        std::lock_guard<std::mutex> lock(bus().mutex);
        for (const Entry &e : bus_entries(bus())) {
            if (e.vid != vendor_id || e.pid != product_id)
                continue;
            // Without a serial number, the first node with matching ids is taken.
            if (serial_number && e.serial != serial_number)
                continue;
            path = e.path;
            break;
        }
    }
    if (path.empty()) {
        last_error = L"hid_open: no such device";
        return nullptr;
    }
    return hid_open_path(path.c_str());
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    const cpu_meter meter;
    if (!dev) {
        last_error = L"hid_write: no device";
        return -1;
    }
    // Report id plus 64 data bytes. Any other length is refused before the bus is touched.
    if (!data || length != DeviceModel::kReportSize) {
        set_error(dev, L"hid_write: the output report is 65 bytes");
        return -1;
    }
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (!handle_live(b, dev)) {
        set_error(dev, kDisconnected);
        return -1;
    }
    if (!dev->device)
        return static_cast<int>(length); // a ghost takes anything
    // The slot is reserved while the lock is held, so two threads writing at once do not get the
    // same one.
    const TimePoint accepted_at = dev->device->model.output_slot(sim_now());
    if (accepted_at > sim_now()) {
        // Paced to the next free USB frame, without holding up the rest of the bus.
        lock.unlock();
        sleep_until(accepted_at);
        lock.lock();
        // The device may have left or been replaced during the sleep, so the handle is checked
        // again before its device is used.
        if (!handle_live(b, dev)) {
            set_error(dev, kDisconnected);
            return -1;
        }
    }
    DeviceSlot &s = *dev->device;
    // The model gets the reserved time rather than the time of waking, so a thread that oversleeps
    // does not shift the device's timing.
    const bool accepted = s.model.accept_output(data, accepted_at);
    b.sync(s);
    // The write may have queued a reply, so a read waiting in another thread has to look again,
    // even if this write failed.
    s.reads->notify_all();
    if (!accepted) {
        set_error(dev, L"hid_write: write error");
        return -1;
    }
    return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data,
                                                 size_t length, int milliseconds)
{
    const cpu_meter meter;
    if (!dev) {
        last_error = L"hid_read_timeout: no device";
        return -1;
    }
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    ++b.read_calls;
    // read_device() checks the handle itself; the rest of this function serves ghosts.
    if (dev->device)
        return read_device(b, lock, dev, data, length, milliseconds);
    if (!handle_live(b, dev)) {
        set_error(dev, kDisconnected);
        return -1;
    }
    const auto wait = milliseconds < 0 ? std::chrono::milliseconds(kLongestIdleWait)
                                       : std::chrono::milliseconds(milliseconds);
    // A ghost has no device slot, so the bus-wide setting decides whether its reads skip the wait.
    return wait_for_nothing(b, lock, dev, b.fast_reads, milliseconds, sim_now() + wait);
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
    const cpu_meter meter;
    if (!dev)
        return;
    {
        Bus &b = bus();
        std::lock_guard<std::mutex> lock(b.mutex);
        if (dev->generation == b.generation)
            --b.open_handles; // a handle from before reset() was not counted since
        // A handle from before a reset() must not follow its device pointer, but it is still
        // deleted below.
        if (dev->device && dev->generation == b.generation) {
            DeviceSlot &s = *dev->device;
            --s.open_handles;
            // The handle's own stay is passed, so the model can tell a close belonging to an
            // earlier stay from one of the current stay.
            s.model.host_closed(dev->stay, sim_now());
            b.sync(s);
            s.reads->notify_all();
        }
    }
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    const Identity *id = string_source(bus(), dev);
    return copy_string(dev, id ? id->manufacturer : nullptr, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    const Identity *id = string_source(bus(), dev);
    const wchar_t *product = id ? id->product : nullptr;
    // string_source() gives ghosts the application's identity, so only the product name has to be
    // replaced.
    if (id && !dev->device)
        product = kGhostProduct;
    return copy_string(dev, product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *dev, wchar_t *string,
                                                     size_t maxlen)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Bus &b = bus();
    if (!string_source(b, dev))
        return copy_string(dev, nullptr, string, maxlen);
    // A ghost answers with the first device's serial, the same one its listing shows.
    const DeviceSlot &s = dev->device ? *dev->device : Bus::slot(*b.devices.front());
    // The temporary wide string lives until the call returns, which is long enough for the copy.
    return copy_string(dev, widen(s.serial).c_str(), string, maxlen);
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
    // The text belongs to the handle or the thread: the caller must not free it, and the next
    // error set there may invalidate the pointer.
    return dev ? dev->error.c_str() : last_error.c_str();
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

// The simulated bus's listing behind the platform seam; it counts as one enumeration. Reading a
// node costs nothing here: every node is listed whole, wherever it is.
int dev_list_nodes(uint16_t vendor_id, std::vector<dev_node> *out, const char *)
{
    const cpu_meter meter;
    if (!out)
        return -1;
    // Cleared before listing, so results of an earlier call never mix with the new ones. A vendor
    // id of 0 lists every node.
    out->clear();
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.enumerate_calls;
    for (const Entry &e : bus_entries(b))
        if (!vendor_id || e.vid == vendor_id)
            out->push_back(make_node(e));
    return int(out->size());
}

double pellsim::cpu_seconds()
{
    // Sums all threads, so it can exceed the elapsed time. A call still in progress is counted
    // only once its meter is destroyed.
    return double(cpu_spent_ns.load()) / 1e9;
}
