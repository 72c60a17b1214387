// The control surface: tests and the demo set up and watch the simulated devices through it.
#include "sim/pellsim.h"
#include "sim/bus.h"

namespace pellsim
{

using namespace detail;

namespace
{

// The bus locked for one bus-wide call.
struct BusLock {
    // The mutex is held for as long as this object lives. A temporary, as in `BusLock()->x`, lives
    // to the end of the full expression, so a returned value is copied before the mutex is
    // released. The mutex isn't recursive: code that holds a BusLock must not make another one on
    // the same thread.
    BusLock() : lock(bus().mutex) {}
    Bus *operator->() const { return &bus(); }
    std::lock_guard<std::mutex> lock;
};

} // namespace

// ---- Device ----

Device::Device(std::unique_ptr<DeviceSlot> slot) : slot_(std::move(slot)) {}

// Defined here because the header only forward-declares DeviceSlot, and the unique_ptr needs the
// complete type to delete it.
Device::~Device() = default;

// Methods of Device reach their slot or its model through a DeviceAccess made for that one call.
// Two calls in a row are therefore two separate accesses, and another thread may change the device
// between them.
void Device::plug(Mode mode)
{
    DeviceAccess(*this).model().plug(mode, sim_now());
}

void Device::unplug()
{
    DeviceAccess(*this).model().unplug();
}

bool Device::attached() const
{
    return DeviceAccess(*this).model().attached();
}

Mode Device::mode() const
{
    return DeviceAccess(*this).model().mode();
}

std::string Device::path() const
{
    // Named rather than temporary, so that both node numbers are read through the same access. A
    // negative `node` means the device has none now, and the path is then built from the last one
    // it had.
    DeviceAccess device(*this);
    return node_path(device->node >= 0 ? device->node : device->last_node);
}

std::string Device::location() const
{
    // The string is copied into the return value before the temporary access is destroyed, so the
    // caller never holds a reference into the slot.
    return DeviceAccess(*this)->location;
}

void Device::set_location(const std::string &location)
{
    DeviceAccess(*this)->location = location;
}

std::string Device::serial() const
{
    return DeviceAccess(*this)->serial;
}

void Device::set_serial(const std::string &serial)
{
    DeviceAccess(*this)->serial = serial;
}

void Device::set_access_denied(bool on)
{
    DeviceAccess(*this)->access_denied = on;
}

void Device::set_interface_number(int interface_number)
{
    DeviceAccess(*this)->interface_number = interface_number;
}

void Device::set_geometry(const Geometry &geometry)
{
    DeviceAccess(*this).model().set_geometry(geometry);
}

void Device::set_app_version(const std::string &version)
{
    DeviceAccess(*this).model().set_app_version(version);
}

std::string Device::app_version() const
{
    return DeviceAccess(*this).model().app_version();
}

void Device::set_reboot_delay_ms(int ms)
{
    DeviceAccess(*this).model().set_reboot_delay_ms(ms);
}

void Device::set_never_return(bool on)
{
    DeviceAccess(*this).model().set_never_return(on);
}

void Device::inject(Fault fault, RequestKind kind, int occurrence)
{
    DeviceAccess(*this).model().inject(fault, kind, occurrence);
}

void Device::set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence)
{
    DeviceAccess(*this).model().set_reply(kind, cbor, occurrence);
}

void Device::set_silent(bool on)
{
    DeviceAccess(*this).model().set_silent(on);
}

void Device::queue_input_report(const std::vector<uint8_t> &report, int delivered)
{
    DeviceAccess(*this).model().queue_input(report, delivered, sim_now());
}

void Device::set_flood_on_open(int count)
{
    DeviceAccess(*this).model().set_flood_on_open(count);
}

void Device::set_script(const std::vector<ScriptStep> &steps)
{
    DeviceAccess(*this).model().set_script(steps);
}

std::vector<PlayedStep> Device::played() const
{
    return DeviceAccess(*this).model().played();
}

void Device::set_fast_reads(bool on)
{
    // Sets the slot's own flag, which a later bus-wide set_fast_reads() overwrites.
    DeviceAccess(*this)->fast_reads = on;
}

void Device::set_usb_full_speed(bool on, uint32_t page_write_us)
{
    DeviceAccess(*this).model().set_usb_full_speed(on, page_write_us);
}

std::vector<Request> Device::requests() const
{
    return DeviceAccess(*this).model().requests();
}

void Device::clear_requests()
{
    DeviceAccess(*this).model().clear_requests();
}

void Device::clear_written_reports()
{
    DeviceAccess(*this).model().clear_written_reports();
}

std::vector<std::vector<uint8_t>> Device::written_reports() const
{
    return DeviceAccess(*this).model().written_reports();
}

std::vector<uint8_t> Device::flash() const
{
    return DeviceAccess(*this).model().flash();
}

bool Device::verified() const
{
    return DeviceAccess(*this).model().verified();
}

bool Device::done_received() const
{
    return DeviceAccess(*this).model().done_received();
}

int Device::open_handles() const
{
    return DeviceAccess(*this)->open_handles;
}

// ---- the bus ----

void reset()
{
    // reset_locked() runs with the mutex already held by this temporary.
    BusLock()->reset_locked();
}

Device &first_device()
{
    // The lock covers only the lookup; the reference outlives it. That works because the first
    // device stays at the front for good.
    return *BusLock()->devices.front();
}

Device &add_device(const std::string &location, const std::string &serial, Mode mode)
{
    BusLock bus;
    // The bus is brought up to the present before the device joins, since node numbers and listing
    // order depend on the order of arrivals.
    bus->advance(sim_now());
    return bus->add_device(location, serial, mode);
}

std::vector<Device *> devices()
{
    BusLock bus;
    // A snapshot of plain pointers that own nothing: later additions don't show up in it, and
    // reset() leaves its pointers to added devices dangling.
    std::vector<Device *> all;
    for (const auto &device : bus->devices)
        all.push_back(device.get());
    return all;
}

void add_ghost(const Ghost &ghost)
{
    BusLock()->add_ghost(ghost);
}

void set_fast_reads(bool on)
{
    // One lock spans all the steps, so no other bus call sees only some of the devices switched.
    // The bus's flag serves devices added later; those present keep a flag of their own and need
    // the loop.
    BusLock bus;
    bus->fast_reads = on;
    for (const auto &device : bus->devices)
        Bus::slot(*device).fast_reads = on;
    // Reads already waiting get a chance to notice the new setting instead of sleeping out their
    // time-out.
    bus->wake_everyone();
}

void set_presence_listener(PresenceListener listener)
{
    // The listener is called with the bus locked, so swapping it under the same lock keeps a
    // replacement from overlapping a call.
    BusLock()->presence_listener = std::move(listener);
}

int open_handles()
{
    // The bus keeps this total itself, ghosts included, so it can exceed the sum of the devices'
    // own counts.
    return BusLock()->open_handles;
}

int init_calls()
{
    return BusLock()->init_calls;
}

int exit_calls()
{
    return BusLock()->exit_calls;
}

int enumerations_outstanding()
{
    return BusLock()->enumerations_outstanding;
}

int enumerate_calls()
{
    return BusLock()->enumerate_calls;
}

int read_calls()
{
    return BusLock()->read_calls;
}

// ---- the first device ----


} // namespace pellsim
