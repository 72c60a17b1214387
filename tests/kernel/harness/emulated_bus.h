// An emulated USB bus with Pell x2 devices on it, seen by child processes through umockdev.
//
// The bus owns a umockdev testbed. Each device is driven by its model (a ModelPort): while the
// model is on the bus, sysfs shows its usb_device, usb_interface, hid and hidraw devices and
// /dev/hidrawN reaches the model; when the model leaves (a reset, an unplug) they go, and when
// it comes back (in the mode its reboot chose) they come again with the product id of that
// mode. Each arrival and departure of a node is told to the children's udev monitors. umockdev answers the host's calls on a worker thread of its own; the bus's own thread
// wakes when a reboot ends or a delayed report becomes ready. One lock guards every model.
//
// Children see the bus when started with child_environment() (see child_process.h).
#pragma once

#include "harness/hidraw_node.h"
#include "harness/hidraw_slot.h"
#include "harness/model_port.h"
#include "harness/usb_tree.h"
#include "harness/waker.h"

#include "common/reboot_pause.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hidbus
{

// A request as the model received it, with the time its last report arrived.
struct SeenRequest {
    pellsim::Request request;
    TimePoint at;
};

// The device's node appeared or went.
struct PresenceChange {
    bool on_bus = false;
    pellsim::Mode mode = pellsim::Mode::Application;
    std::string node; // "/dev/hidraw0"
    TimePoint at;
};

class EmulatedBus;

class EmulatedDevice final : private NodeOwner
{
  public:
    // The kernel's name of its USB location, such as "1-4.2".
    std::string location() const;
    // Its node ("/dev/hidraw0") while on the bus, else empty.
    std::string node() const;
    // Pulls the cable; returns once the node is gone.
    void unplug();
    // Plugs it in starting in `mode` (re-plugs it when on the bus); returns once the node is there.
    void plug(pellsim::Mode mode);

    // Every request the model received, in order.
    std::vector<SeenRequest> requests() const;
    // Every appearance and departure of the node, in order (the first arrival included).
    std::vector<PresenceChange> presence_log() const;
    // The application area as written; see ModelPort.
    std::vector<uint8_t> flash() const;
    // The model's last verify succeeded.
    bool verified() const;
    // The model's application received the done request.
    bool done_received() const;

    // Lets the replies its model holds back go to the program waiting for them.
    void release_replies();

    // Waits until the model received at least `count` requests; false on time-out.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the node is there in `mode` (on_bus) or gone (!on_bus); false on time-out.
    bool wait_for_presence(bool on_bus, pellsim::Mode mode,
                           std::chrono::milliseconds timeout) const;

  private:
    friend class EmulatedBus;
    EmulatedDevice(EmulatedBus &bus, std::unique_ptr<ModelPort> model, UsbLocation where);
    ModelPort &model() override { return *model_; }
    void output_reached(TimePoint at) override;
    void changed() override;
    // The node does not show what the model says (bus lock held).
    bool stale(const Presence &now) const;

    EmulatedBus &bus_;
    std::unique_ptr<ModelPort> model_;
    UsbLocation where_;
    // The stay behind the node now, with its slot and sysfs parts. `shown_` is true from the
    // moment sysfs and the node are complete until they are gone again.
    std::shared_ptr<HidrawStay> stay_;
    bool shown_ = false;
    HidrawSlot *slot_ = nullptr;
    uint64_t shown_stay_ = 0;
    pellsim::Mode shown_mode_ = pellsim::Mode::Application;
    std::vector<std::string> sysfs_leaf_first_;
    std::vector<SeenRequest> requests_;
    std::vector<PresenceChange> presence_;
};

// NAME=value entries that cut a child's reboot pauses short without putting it on a bus: for
// the demo programs, whose devices are simulated in their own process.
std::vector<std::string> short_pause_environment();
// The NAME=value entry among those that cuts a child's reboot pauses short: for one child on a
// bus that keeps real pauses.
std::string short_pause_entry();

class EmulatedBus
{
  public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus &) = delete;
    EmulatedBus &operator=(const EmulatedBus &) = delete;

    // What went wrong in building the testbed or a node so far; empty when nothing did.
    std::string error() const;
    // Puts a device driven by `model` at `where`; its node is there on return if the model is
    // on the bus.
    EmulatedDevice &add(std::unique_ptr<ModelPort> model, const UsbLocation &where = {});
    // The testbed's root, the children's UMOCKDEV_DIR.
    const std::string &root_dir() const { return root_; }
    // NAME=value entries that put a child process on this bus.
    std::vector<std::string> child_environment() const;
    // How long a leaving device's sysfs entries and node stay after its remove event (the kernel
    // sends the event first); none by default.
    void set_departure_lag(std::chrono::milliseconds lag) { departure_lag_ = lag; }
    // The children pause the whole 2 s after each reset, as they do for a user; by default the
    // pause is cut short (see pause_shim.cpp), and their drains wait 20 ms instead of 100 ms for
    // each report. For rows that start a program during the pause itself.
    void keep_real_reboot_pauses() { reboot_pause_ = std::chrono::milliseconds(-1); }
    // The children pause `pause` after each reset: for rows that act during the pause.
    void cut_reboot_pauses_to(std::chrono::milliseconds pause) { reboot_pause_ = pause; }
    // The children wait `wait` instead of 10 s for each report of an answer (see pause_shim.cpp).
    // For rows whose devices never answer.
    void cut_reply_waits_to(std::chrono::milliseconds wait) { reply_wait_ = wait; }

  private:
    friend class EmulatedDevice;
    void run();
    std::chrono::milliseconds reboot_pause_{kShortRebootPauseMs}; // < 0: as the program pauses
    std::chrono::milliseconds reply_wait_{-1};                    // < 0: as the program waits
    // Makes every node follow its model's presence. Serialised; never called with the lock held.
    void reconcile();
    void take_down(EmulatedDevice &device, std::unique_lock<std::mutex> &hold);
    void bring_up(EmulatedDevice &device, const Presence &presence,
                  std::unique_lock<std::mutex> &hold);
    HidrawSlot &free_slot();
    // The names of a device's next stay; `hubs` gets the hubs that sysfs lacks so far.
    StayNames next_names(const EmulatedDevice &device, const Presence &presence,
                         const HidrawSlot &slot, const NodePty &pty, std::string &hubs);
    // Adds the devices in `description` and the node linked to `pty_path`; what failed, if any.
    std::string publish(const std::string &description, HidrawSlot &slot,
                        const std::string &pty_path);
    std::optional<TimePoint> next_wake(TimePoint now);
    void fail(const std::string &what);

    UMockdevTestbed *bed_ = nullptr;
    std::string root_;
    std::string error_;
    mutable std::mutex lock_;
    std::mutex reconcile_lock_;
    Waker waker_; // the bus thread
    mutable std::condition_variable changed_; // the logs grew or a node came or went
    bool stopping_ = false;
    std::vector<std::unique_ptr<EmulatedDevice>> devices_;
    std::vector<std::unique_ptr<HidrawSlot>> slots_;
    std::set<std::string> hubs_;
    std::map<int, int> next_devnum_; // per bus number
    unsigned next_hid_serial_ = 1;
    std::atomic<std::chrono::milliseconds> departure_lag_{std::chrono::milliseconds(0)};
    std::thread thread_;
};

} // namespace hidbus
