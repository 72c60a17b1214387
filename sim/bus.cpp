// The simulated bus: which devices are listed, under which nodes and in which order.
#include "sim/bus.h"

#include "support/clock.h"

#include <algorithm>
#include <utility>

namespace pellsim
{
namespace detail
{

namespace
{

// Turns the models' stays into node numbers, listing order and wake-ups. A model counts its own
// stays; sync() compares that number with the one last seen and makes the node changes and
// presence calls that follow. advance() ends due reboots and syncs each, so a caller takes the
// mutex, calls advance(sim_now()) and only then looks at the listing. DeviceAccess does this for
// control calls. Time comes from the calling thread's clock, real or virtual.
const char *const kFirstLocation = "1-1";
const char *const kFirstSerial = "PX2-0001";

} // namespace

DeviceSlot::DeviceSlot(Mode mode, std::string location_, std::string serial_, bool fast)
    : model(mode, sim_now()), location(std::move(location_)), serial(std::move(serial_)),
      fast_reads(fast)
{
}

Bus::Bus()
{
    reset_locked();
}

Bus &bus()
{
    // Never destroyed: a program's device thread may still close its handle while the
    // program's static objects go at exit (the window's controller does).
    static Bus *const instance = new Bus;
    return *instance;
}

std::string node_path(int node)
{
    return node < 0 ? std::string() : "/dev/hidraw-sim" + std::to_string(node);
}

void Bus::reset_locked()
{
    // Tells old handles apart: their device pointers may dangle once resize() below drops the
    // added devices.
    ++generation;
    wake_everyone(); // before the devices go: their reads hold on to their own wake-up
    auto fresh =
        std::make_unique<DeviceSlot>(Mode::Application, kFirstLocation, kFirstSerial, false);
    if (devices.empty()) {
        devices.push_back(std::unique_ptr<Device>(new Device(std::move(fresh))));
    } else {
        devices.resize(1); // the first device stays the same object: references to it hold
        *devices.front()->slot_ = std::move(*fresh);
    }
    ghosts.clear();
    fast_reads = false;
    arrivals = 0;
    open_handles = 0;
    init_calls = 0;
    exit_calls = 0;
    enumerations_outstanding = 0;
    enumerate_calls = 0;
    read_calls = 0;
    // The fresh slot has known_stay 0 and its model stay 1, so this counts as an arrival: node 0,
    // arrival number 1.
    sync(*devices.front()->slot_);
    changed.notify_all();
}

void Bus::wake_everyone()
{
    changed.notify_all();
    for (const auto &device : devices)
        device->slot_->reads->notify_all();
}

Device &Bus::add_device(const std::string &location, const std::string &serial, Mode mode)
{
    auto slot = std::make_unique<DeviceSlot>(mode, location, serial, fast_reads);
    DeviceSlot &added = *slot;
    devices.push_back(std::unique_ptr<Device>(new Device(std::move(slot))));
    sync(added);
    return *devices.back();
}

void Bus::add_ghost(const Ghost &ghost)
{
    // Counting from 1 leaves node 0 to the devices, even while the first device is away.
    ghosts.push_back(GhostEntry{ghost, lowest_free_node(1)});
}

// Collects first and acts afterwards, so that a late look still replays reboots by due time: with
// returns due at 200 and 300 ms and a look at 500 ms, the 200 ms device gets its node and arrival
// number first.
void Bus::advance(TimePoint now)
{
    std::vector<std::pair<TimePoint, DeviceSlot *>> due;
    for (const auto &device : devices) {
        DeviceSlot &s = *device->slot_;
        const auto back = s.model.pending_return();
        if (back && back->at <= now)
            due.emplace_back(back->at, &s);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[at, s] : due) {
        s->model.advance(now);
        sync(*s);
    }
}

// Compares the stay number, not attached(): a device that left and came back between two looks is
// attached both times, but its stay rose by two, and both the departure and the arrival must be
// told.
void Bus::sync(DeviceSlot &slot)
{
    if (slot.model.stay() == slot.known_stay)
        return;
    slot.known_stay = slot.model.stay();
    if (slot.node >= 0) {
        slot.last_node = slot.node;
        // Given up before the search below, so that a returning device can get its old number
        // again.
        slot.node = -1;
        if (presence_hook)
            presence_hook(slot, false);
        // Runs with the mutex held, so a listener must not call anything that locks the bus.
        if (presence_listener)
            presence_listener(slot.location, slot.serial, false);
    }
    if (slot.model.attached()) {
        slot.node = lowest_free_node(0);
        slot.arrived_at = slot.model.arrived_at();
        slot.arrival = ++arrivals;
        if (presence_hook)
            presence_hook(slot, true);
        if (presence_listener)
            presence_listener(slot.location, slot.serial, true);
    }
    slot.reads->notify_all();
}

std::vector<DeviceSlot *> Bus::listed()
{
    std::vector<DeviceSlot *> on_bus;
    for (const auto &device : devices)
        if (device->slot_->node >= 0)
            on_bus.push_back(device->slot_.get());
    std::sort(on_bus.begin(), on_bus.end(), [](const DeviceSlot *a, const DeviceSlot *b) {
        return a->arrived_at != b->arrived_at ? a->arrived_at < b->arrived_at
                                              : a->arrival < b->arrival;
    });
    return on_bus;
}

DeviceSlot *Bus::listed_at(const char *path)
{
    if (!path)
        return nullptr;
    for (DeviceSlot *s : listed())
        if (node_path(s->node) == path)
            return s;
    return nullptr;
}

// As the kernel numbers hidraw nodes: the lowest number nothing listed holds.
int Bus::lowest_free_node(int from) const
{
    for (int n = from;; ++n) {
        const bool device_has_it = std::any_of(devices.begin(), devices.end(),
                                               [n](const auto &d) { return d->slot_->node == n; });
        const bool ghost_has_it = std::any_of(ghosts.begin(), ghosts.end(),
                                              [n](const GhostEntry &g) { return g.node == n; });
        if (!device_has_it && !ghost_has_it)
            return n;
    }
}

DeviceAccess::DeviceAccess(const Device &device) : lock_(bus().mutex), slot_(Bus::slot(device))
{
    bus().advance(sim_now());
}

DeviceAccess::~DeviceAccess()
{
    // The lock is released only after this body. Reads are woken even when the stay is unchanged,
    // since the call may have queued input.
    bus().sync(slot_);
    slot_.reads->notify_all();
}

TimePoint sim_now()
{
    return TimePoint(std::chrono::microseconds(clock_now_us()));
}

void wait_until(std::condition_variable &wake, std::unique_lock<std::mutex> &lock, TimePoint end,
                const std::function<bool()> &done)
{
    if (current_clock().is_real()) {
        if (done)
            wake.wait_until(lock, end, done);
        else
            wake.wait_until(lock, end);
        return;
    }
    // Checked before sleeping, because no signal cuts the virtual sleep short and time would run
    // to `end` for nothing.
    if (done && done())
        return;
    lock.unlock();
    sleep_until(end);
    lock.lock();
}

void sleep_until(TimePoint at)
{
    const int64_t span =
        std::chrono::duration_cast<std::chrono::microseconds>(at - sim_now()).count();
    clock_sleep_us(span);
}

} // namespace detail
} // namespace pellsim
