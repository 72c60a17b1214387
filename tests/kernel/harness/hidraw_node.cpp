#include "harness/hidraw_node.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace hidbus
{

namespace
{

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

bool open_node_pty(NodePty &pty, std::string &error)
{
    // Close-on-exec: a child that inherited the master would keep the pty alive after unplug.
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 ||
        ptsname_r(pty.master, name, sizeof name) != 0) {
        error = std::string("pty: ") + std::strerror(errno);
        close_fd(pty.master);
        return false;
    }
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    termios mode;
    if (pty.slave < 0 || fstat(pty.slave, &st) != 0 || tcgetattr(pty.slave, &mode) != 0) {
        error = "pty " + pty.path + ": " + std::strerror(errno);
        close_fd(pty.slave);
        close_fd(pty.master);
        return false;
    }
    // Raw: a canonical pty would not report a lone byte as readable.
    cfmakeraw(&mode);
    tcsetattr(pty.slave, TCSANOW, &mode);
    pty.major = major(st.st_rdev);
    pty.minor = minor(st.st_rdev);
    return true;
}

// ---------------------------------------------------------------------------------------------
// HidrawStay

HidrawStay::HidrawStay(NodeOwner &owner, uint64_t stay, HidrawInfo info, NodePty pty)
    : owner_(owner), stay_(stay), info_(std::move(info)), pty_(std::move(pty))
{
}

bool HidrawStay::present()
{
    if (gone_)
        return false;
    const Presence now = owner_.model().presence();
    return now.on_bus && now.stay == stay_;
}

HidrawStay::~HidrawStay()
{
    leave();
}

uint64_t HidrawStay::opened()
{
    return owner_.model().host_opened();
}

void HidrawStay::closed(UMockdevIoctlClient *client, uint64_t token)
{
    auto it = std::find(waiting_.begin(), waiting_.end(), client);
    if (it != waiting_.end()) {
        g_object_unref(*it);
        waiting_.erase(it);
    }
    owner_.model().host_closed(token);
    owner_.changed(); // closing may let a reset's reboot begin
}

bool HidrawStay::deliver(UMockdevIoctlClient *client, TimePoint now)
{
    InputReport report;
    if (!owner_.model().take_input(now, report))
        return false;
    UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    const size_t count = std::min(report.length, static_cast<size_t>(buffer->data_len));
    std::memcpy(buffer->data, report.bytes.data(), count);
    umockdev_ioctl_client_complete(client, static_cast<long>(count), 0);
    return true;
}

void HidrawStay::read(UMockdevIoctlClient *client)
{
    if (!present()) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return;
    }
    const TimePoint now = Clock::now();
    if (waiting_.empty() && deliver(client, now)) {
        service(now);
        owner_.changed(); // the last report of a reset's answer starts the reboot
        return;
    }
    waiting_.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
    owner_.changed();
}

void HidrawStay::write(UMockdevIoctlClient *client)
{
    if (!present()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    const UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    // Whole reports only: what the device would make of a short one is not modelled.
    if (static_cast<size_t>(buffer->data_len) != kReportSize) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    const TimePoint now = Clock::now();
    const bool accepted = owner_.model().accept_output(buffer->data, now);
    owner_.output_reached(now);
    if (accepted)
        umockdev_ioctl_client_complete(client, buffer->data_len, 0);
    else
        umockdev_ioctl_client_complete(client, -1, EIO);
    service(now);
    owner_.changed();
}

void HidrawStay::service(TimePoint now)
{
    if (gone_)
        return;
    while (!waiting_.empty() && deliver(waiting_.front(), now)) {
        g_object_unref(waiting_.front());
        waiting_.pop_front();
    }
    const std::optional<TimePoint> ready = owner_.model().input_ready_at();
    set_readable(ready && *ready <= now);
}

std::optional<TimePoint> HidrawStay::next_wake(TimePoint now) const
{
    if (gone_)
        return std::nullopt;
    const std::optional<TimePoint> ready = owner_.model().input_ready_at();
    if (ready && *ready > now)
        return ready;
    return std::nullopt;
}

void HidrawStay::set_readable(bool readable)
{
    if (readable == readable_)
        return;
    if (readable) {
        const char byte = 0;
        readable_ = ::write(pty_.master, &byte, 1) == 1;
    } else {
        tcflush(pty_.slave, TCIFLUSH);
        readable_ = false;
    }
}

void HidrawStay::leave()
{
    gone_ = true;
    for (UMockdevIoctlClient *client : waiting_) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        g_object_unref(client);
    }
    waiting_.clear();
    // With the master closed the pty hangs up: a host's poll on the node reports POLLHUP.
    close_fd(pty_.slave);
    close_fd(pty_.master);
}

// ---------------------------------------------------------------------------------------------
// HidrawSlot

HidrawSlot::HidrawSlot(int number, std::mutex &bus_lock) : number_(number), lock_(bus_lock) {}

HidrawSlot::~HidrawSlot()
{
    if (handler_)
        g_object_unref(handler_);
}

std::string HidrawSlot::devnode() const
{
    return "/dev/hidraw" + std::to_string(number_);
}

bool HidrawSlot::attach(UMockdevTestbed *bed, std::string &error)
{
    if (handler_)
        return true;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(on_read), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(on_write), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(on_connected), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(on_vanished), this);
    GError *failure = nullptr;
    if (umockdev_testbed_attach_ioctl(bed, devnode().c_str(), handler_, &failure))
        return true;
    error = devnode() + ": " + (failure ? failure->message : "attach failed");
    if (failure)
        g_error_free(failure);
    g_object_unref(handler_);
    handler_ = nullptr;
    return false;
}

void HidrawSlot::detach(UMockdevTestbed *bed)
{
    if (!handler_)
        return;
    umockdev_testbed_detach_ioctl(bed, devnode().c_str(), nullptr);
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &entry : handles_)
        g_object_unref(entry.first);
    handles_.clear();
}

void HidrawSlot::show(std::shared_ptr<HidrawStay> stay)
{
    current_ = std::move(stay);
    in_use_ = true;
}

void HidrawSlot::hide()
{
    current_.reset();
}

HidrawStay *HidrawSlot::stay_of(UMockdevIoctlClient *client)
{
    auto it = handles_.find(client);
    return it == handles_.end() ? nullptr : it->second.stay.get();
}

gboolean HidrawSlot::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *slot = static_cast<HidrawSlot *>(self);
    std::lock_guard<std::mutex> hold(slot->lock_);
    HidrawStay *stay = slot->stay_of(client);
    answer_hidraw_ioctl(client, stay ? stay->info() : nullptr);
    return TRUE;
}

gboolean HidrawSlot::on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *slot = static_cast<HidrawSlot *>(self);
    std::lock_guard<std::mutex> hold(slot->lock_);
    if (HidrawStay *stay = slot->stay_of(client))
        stay->read(client);
    else
        umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
}

gboolean HidrawSlot::on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *slot = static_cast<HidrawSlot *>(self);
    std::lock_guard<std::mutex> hold(slot->lock_);
    if (HidrawStay *stay = slot->stay_of(client))
        stay->write(client);
    else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

void HidrawSlot::on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *slot = static_cast<HidrawSlot *>(self);
    std::lock_guard<std::mutex> hold(slot->lock_);
    // A handle opened while no stay is shown (between departure and removal) reaches nothing.
    Handle handle{slot->current_, 0};
    if (handle.stay)
        handle.token = handle.stay->opened();
    slot->handles_[static_cast<UMockdevIoctlClient *>(g_object_ref(client))] = handle;
}

void HidrawSlot::on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *slot = static_cast<HidrawSlot *>(self);
    std::lock_guard<std::mutex> hold(slot->lock_);
    auto it = slot->handles_.find(client);
    if (it == slot->handles_.end())
        return;
    if (it->second.stay)
        it->second.stay->closed(client, it->second.token);
    g_object_unref(it->first);
    slot->handles_.erase(it);
}

} // namespace hidbus
