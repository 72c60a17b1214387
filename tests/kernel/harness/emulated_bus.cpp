#include "harness/emulated_bus.h"
#include "harness/uevent_sender.h"

#include "common/reboot_pause.h"

#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace hidbus
{

namespace
{

// Long enough that a missed notification would show, short enough to be cheap.
constexpr std::chrono::seconds kIdleWake{1};

} // namespace

// ---------------------------------------------------------------------------------------------
// EmulatedDevice

EmulatedDevice::EmulatedDevice(EmulatedBus &bus, std::unique_ptr<ModelPort> model,
                               UsbLocation where)
    : bus_(bus), model_(std::move(model)), where_(std::move(where))
{
}

std::string EmulatedDevice::location() const
{
    return usb_device_name(where_);
}

std::string EmulatedDevice::node() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return shown_ ? slot_->devnode() : std::string();
}

void EmulatedDevice::unplug()
{
    {
        std::lock_guard<std::mutex> hold(bus_.lock_);
        model_->unplug();
    }
    bus_.reconcile();
}

void EmulatedDevice::plug(pellsim::Mode mode)
{
    {
        std::lock_guard<std::mutex> hold(bus_.lock_);
        model_->plug(mode);
    }
    bus_.reconcile();
}

std::vector<SeenRequest> EmulatedDevice::requests() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return requests_;
}

std::vector<PresenceChange> EmulatedDevice::presence_log() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return presence_;
}

std::vector<uint8_t> EmulatedDevice::flash() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return model_->flash();
}

bool EmulatedDevice::verified() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return model_->verified();
}

bool EmulatedDevice::done_received() const
{
    std::lock_guard<std::mutex> hold(bus_.lock_);
    return model_->done_received();
}

void EmulatedDevice::release_replies()
{
    {
        std::lock_guard<std::mutex> hold(bus_.lock_);
        model_->release_replies();
    }
    bus_.waker_.wake(); // the bus thread hands them to the reads that wait
}

bool EmulatedDevice::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(bus_.lock_);
    return bus_.changed_.wait_for(hold, timeout, [&] { return requests_.size() >= count; });
}

bool EmulatedDevice::wait_for_presence(bool on_bus, pellsim::Mode mode,
                                       std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(bus_.lock_);
    return bus_.changed_.wait_for(hold, timeout, [&] {
        return on_bus ? shown_ && shown_mode_ == mode : !shown_;
    });
}

void EmulatedDevice::output_reached(TimePoint at)
{
    const size_t count = model_->request_count();
    if (count < requests_.size())
        return; // the model's log was cleared behind the bus's back; keep what was seen
    for (size_t i = requests_.size(); i < count; ++i)
        requests_.push_back(SeenRequest{model_->request(i), at});
    bus_.changed_.notify_all();
}

void EmulatedDevice::changed()
{
    bus_.waker_.wake();
}

bool EmulatedDevice::stale(const Presence &now) const
{
    if (!now.on_bus)
        return stay_ != nullptr;
    // A stay whose node could not be built counts as shown: it is not tried again.
    return now.stay != shown_stay_;
}

// ---------------------------------------------------------------------------------------------
// EmulatedBus

EmulatedBus::EmulatedBus()
{
    bed_ = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);
    if (mkdir((root_ + "/dev").c_str(), 0755) != 0 && errno != EEXIST)
        error_ = root_ + "/dev: " + std::strerror(errno);
    thread_ = std::thread([this] { run(); });
}

EmulatedBus::~EmulatedBus()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    waker_.wake();
    thread_.join();
    {
        std::lock_guard<std::mutex> serial(reconcile_lock_);
        std::unique_lock<std::mutex> hold(lock_);
        for (auto &device : devices_)
            if (device->stay_)
                take_down(*device, hold);
    }
    for (auto &slot : slots_)
        slot->detach(bed_);
    g_object_unref(bed_); // removes the testbed's directory
    slots_.clear();
    devices_.clear();
}

std::string EmulatedBus::error() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
}

EmulatedDevice &EmulatedBus::add(std::unique_ptr<ModelPort> model, const UsbLocation &where)
{
    EmulatedDevice *device = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        devices_.push_back(
            std::unique_ptr<EmulatedDevice>(new EmulatedDevice(*this, std::move(model), where)));
        device = devices_.back().get();
    }
    reconcile();
    return *device;
}

namespace
{

// The libraries a child preloads: the ASan runtime first when sanitized, then this harness's
// (it wraps some of `more`'s functions), then `more` if any.
std::string preload_with(const std::string &more)
{
#ifdef PELL_ASAN_RUNTIME
    const std::string ours = PELL_ASAN_RUNTIME " " PELL_PAUSE_SHIM;
#else
    const std::string ours = PELL_PAUSE_SHIM;
#endif
    return more.empty() ? ours : ours + " " + more;
}

// NAME=value for one of the preloaded library's variables.
std::string wait_entry(const char *variable, long ms)
{
    return std::string(variable) + "=" + std::to_string(ms);
}

} // namespace

std::string short_pause_entry()
{
    return wait_entry(kRebootPauseVariable, kShortRebootPauseMs);
}

std::vector<std::string> EmulatedBus::child_environment() const
{
    // The programs' device locks and upgrade history stay on this bus: another test's bus has
    // the same locations.
    std::vector<std::string> env = {"LD_PRELOAD=" + preload_with(PELL_UMOCKDEV_PRELOAD),
                                    "UMOCKDEV_DIR=" + root_, "PELL_X2_LOCK_DIR=" + root_,
                                    "PELL_X2_HISTORY=" + root_ + "/history.sqlite"};
    // The emulated devices are back within a reboot delay of some 100 ms.
    if (reboot_pause_.count() >= 0)
        env.push_back(wait_entry(kRebootPauseVariable, long(reboot_pause_.count())));
    // And they answer within a millisecond or two: nothing comes late to a drain.
    env.push_back(wait_entry(kDrainWaitVariable, kShortDrainWaitMs));
    if (reply_wait_.count() >= 0)
        env.push_back(wait_entry(kReplyWaitVariable, long(reply_wait_.count())));
    return env;
}

std::vector<std::string> short_pause_environment()
{
    return {"LD_PRELOAD=" + preload_with(""), short_pause_entry()};
}

void EmulatedBus::fail(const std::string &what)
{
    if (error_.empty())
        error_ = what;
}

void EmulatedBus::run()
{
    for (;;) {
        reconcile();
        TimePoint until;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_)
                return;
            for (auto &slot : slots_)
                slot->deliver_closes();
            const TimePoint now = Clock::now();
            for (auto &device : devices_)
                if (device->stay_)
                    device->stay_->service(now);
            until = next_wake(now).value_or(now + kIdleWake);
        }
        waker_.sleep_until(until);
    }
}

std::optional<TimePoint> EmulatedBus::next_wake(TimePoint now)
{
    std::optional<TimePoint> wake;
    auto earlier = [&](std::optional<TimePoint> t) {
        if (t && (!wake || *t < *wake))
            wake = t;
    };
    for (auto &device : devices_) {
        const Presence presence = device->model_->presence();
        // A reboot that just ended, or a departure not yet shown: at once.
        if (device->stale(presence))
            earlier(now);
        earlier(presence.returns_at);
        if (device->stay_)
            earlier(device->stay_->next_wake(now));
    }
    return wake;
}

void EmulatedBus::reconcile()
{
    std::lock_guard<std::mutex> serial(reconcile_lock_);
    std::unique_lock<std::mutex> hold(lock_);
    for (auto &device : devices_) {
        const Presence presence = device->model_->presence();
        if (!device->stale(presence))
            continue;
        if (device->stay_)
            take_down(*device, hold);
        if (presence.on_bus)
            bring_up(*device, presence, hold);
    }
}

HidrawSlot &EmulatedBus::free_slot()
{
    // Like the kernel: the lowest free minor.
    for (auto &slot : slots_)
        if (!slot->in_use())
            return *slot;
    slots_.push_back(std::make_unique<HidrawSlot>(static_cast<int>(slots_.size()), lock_,
                                                  [this] { waker_.wake(); }));
    return *slots_.back();
}

StayNames EmulatedBus::next_names(const EmulatedDevice &device, const Presence &presence,
                                  const HidrawSlot &slot, const NodePty &pty, std::string &hubs)
{
    StayNames names;
    names.where = device.where_;
    names.identity = device.model_->identity(presence.mode);
    // Device numbers count up on each bus, hubs first: a device that comes back gets a new one.
    int &devnum = next_devnum_.emplace(device.where_.bus, 1).first->second;
    hubs = describe_hubs(device.where_, hubs_, devnum);
    names.devnum = devnum++;
    names.hid_serial = next_hid_serial_++;
    names.node_number = slot.number();
    names.node_major = pty.major;
    names.node_minor = pty.minor;
    return names;
}

std::string EmulatedBus::publish(const std::string &description, HidrawSlot &slot,
                                 const std::string &pty_path)
{
    std::string problem;
    GError *failure = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, description.c_str(), &failure))
        problem = std::string("sysfs: ") + (failure ? failure->message : "add failed");
    if (failure)
        g_error_free(failure);
    // The handler goes on before the node exists, so that no host opens a bare pty.
    if (problem.empty())
        slot.attach(bed_, problem);
    const std::string node_path = root_ + slot.devnode();
    if (problem.empty() && symlink(pty_path.c_str(), node_path.c_str()) != 0)
        problem = node_path + ": " + std::strerror(errno);
    return problem;
}

void EmulatedBus::bring_up(EmulatedDevice &device, const Presence &presence,
                           std::unique_lock<std::mutex> &hold)
{
    device.shown_stay_ = presence.stay;
    NodePty pty;
    std::string problem;
    if (!open_node_pty(pty, problem)) {
        fail(problem);
        return;
    }
    HidrawSlot &slot = free_slot();
    std::string hubs;
    const StayNames names = next_names(device, presence, slot, pty, hubs);
    const SysfsStay sysfs = describe_stay(names);
    HidrawInfo info{names.identity.vendor_id, names.identity.product_id, sysfs.hid_name,
                    sysfs.hid_phys, names.identity.serial, pell_report_descriptor()};
    NodeOwner &owner = device;
    device.stay_ = std::make_shared<HidrawStay>(owner, presence.stay, std::move(info), pty);
    device.slot_ = &slot;
    device.shown_mode_ = presence.mode;
    device.sysfs_leaf_first_ = sysfs.leaf_first;
    slot.show(device.stay_);

    hold.unlock();
    problem = publish(hubs + sysfs.description, slot, pty.path);
    // What udev tells its monitors once a node is ready; hot-plug watchers wake on it.
    if (problem.empty())
        problem = send_hidraw_uevent(root_, "add", sysfs.leaf_first.front(), slot.devnode());
    hold.lock();
    if (!problem.empty())
        fail(problem);
    device.shown_ = true;
    device.presence_.push_back(PresenceChange{true, presence.mode, slot.devnode(), Clock::now()});
    changed_.notify_all();
}

void EmulatedBus::take_down(EmulatedDevice &device, std::unique_lock<std::mutex> &hold)
{
    device.stay_->leave();
    HidrawSlot &slot = *device.slot_;
    slot.hide();
    device.stay_.reset();
    device.presence_.push_back(
        PresenceChange{false, device.shown_mode_, slot.devnode(), Clock::now()});
    const std::vector<std::string> paths = device.sysfs_leaf_first_;

    hold.unlock();
    if (!paths.empty())
        send_hidraw_uevent(root_, "remove", paths.front(), slot.devnode());
    std::this_thread::sleep_for(departure_lag_.load());
    // Leaf first: removing a parent first leaves the children's links behind, and the next add
    // of the same paths fails.
    for (const std::string &path : paths)
        umockdev_testbed_remove_device(bed_, ("/sys" + path).c_str());
    const std::string node_path = root_ + slot.devnode();
    unlink(node_path.c_str()); // gone already if umockdev took it with the device
    hold.lock();
    slot.release();
    device.shown_ = false;
    changed_.notify_all();
}

} // namespace hidbus
