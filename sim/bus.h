// The simulated bus behind the control surface and the hidapi stand-in: its devices, ghosts,
// node numbers and counters, under one mutex. Not for tests: they use pellsim.h.
#pragma once

#include "sim/device_model.h"
#include "sim/pellsim.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellsim
{
namespace detail
{

using Clock = DeviceModel::Clock;
using TimePoint = DeviceModel::TimePoint;

// Everything the bus knows of one device besides its model.
struct DeviceSlot {
    DeviceSlot(Mode mode, std::string location, std::string serial, bool fast_reads);

    DeviceModel model;
    std::string location;
    std::string serial;
    bool access_denied = false;
    int interface_number = 0;
    bool fast_reads = false;
    int open_handles = 0; // host handles on it, of any stay
    // Wakes the reads waiting on this device only: with one shared wake-up, every write on any
    // device would wake every waiting read. Shared so that a waiting read outlives a reset().
    std::shared_ptr<std::condition_variable> reads = std::make_shared<std::condition_variable>();

    int node = -1;      // number of its node while listed, else -1
    int last_node = -1; // the node it had before, while away
    uint64_t known_stay = 0;
    TimePoint arrived_at; // orders the listing, then:
    uint64_t arrival = 0; // the bus's arrival counter
};

struct GhostEntry {
    Ghost ghost;
    int node;
};

struct Bus {
    std::mutex mutex;
    // Signalled when the bus as a whole changes (a reset, a setting): what a ghost's read waits
    // for. A device's reads wait on its own `reads`.
    std::condition_variable changed;

    uint64_t generation = 1; // bumped by reset(): handles of earlier generations are dead
    std::vector<std::unique_ptr<Device>> devices; // [0] is the first device
    std::vector<GhostEntry> ghosts;
    bool fast_reads = false; // for ghosts and devices added later
    uint64_t arrivals = 0;
    int open_handles = 0;
    int init_calls = 0;
    int exit_calls = 0;
    int enumerations_outstanding = 0;
    int enumerate_calls = 0;
    int read_calls = 0;
    // Told of every arrival and departure, with the mutex held (the hot-plug stand-in).
    void (*presence_hook)(const DeviceSlot &slot, bool on_bus) = nullptr;
    PresenceListener presence_listener; // a test's own watch, beside the hot-plug stand-in

    Bus();
    // The rest assume the mutex is held.
    void reset_locked();
    Device &add_device(const std::string &location, const std::string &serial, Mode mode);
    void add_ghost(const Ghost &ghost);
    // Ends the reboots that are due, earliest first, so that arrivals keep their order.
    void advance(TimePoint now);
    // Takes note of a device's arrival or departure since the last look, and wakes waiters.
    void sync(DeviceSlot &slot);
    // Wakes every waiting read, of devices and ghosts alike.
    void wake_everyone();
    // The devices on the bus, in the order they arrived.
    std::vector<DeviceSlot *> listed();
    DeviceSlot *listed_at(const char *path);
    static DeviceSlot &slot(const Device &device) { return *device.slot_; }

  private:
    int lowest_free_node(int from) const;
};

Bus &bus();
std::string node_path(int node);

// The bus's time: the calling thread's clock (see support/clock.h), so that a test on a virtual
// clock sees the device's reboots and USB timing on that clock too.
TimePoint sim_now();
// Waits, holding `lock` on entry and exit, until `end` or until `done()` after `wake` is
// signalled (no `done`: until the first signal). On a virtual clock the lock is let go and the
// clock slept on until `end` at once: only the clock's alarms can change the bus meanwhile.
void wait_until(std::condition_variable &wake, std::unique_lock<std::mutex> &lock, TimePoint end,
                const std::function<bool()> &done);
// Sleeps until `at` on the calling thread's clock.
void sleep_until(TimePoint at);

// Locks the bus and brings it up to date for one control call on `device`; on leaving it takes
// note of what the call changed.
class DeviceAccess
{
  public:
    explicit DeviceAccess(const Device &device);
    ~DeviceAccess();
    DeviceAccess(const DeviceAccess &) = delete;
    DeviceAccess &operator=(const DeviceAccess &) = delete;
    DeviceSlot *operator->() const { return &slot_; }
    DeviceModel &model() const { return slot_.model; }

  private:
    std::lock_guard<std::mutex> lock_;
    DeviceSlot &slot_;
};

} // namespace detail
} // namespace pellsim

// One hidapi handle: a device's node opened during one stay, or a ghost's.
struct hid_device_ {
    uint64_t generation;
    pellsim::detail::DeviceSlot *device; // null for a ghost; valid while `generation` is current
    size_t ghost;
    uint64_t stay;
    std::wstring error;
};
