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

uint64_t HidrawStay::opened(uint64_t handle)
{
    readers_[handle];
    return owner_.model().host_opened();
}

void HidrawStay::closed(uint64_t handle, uint64_t token)
{
    readers_.erase(handle);
    owner_.model().host_closed(token);
    owner_.changed(); // closing may let a reset's reboot begin
}

void HidrawStay::complete(UMockdevIoctlClient *client, const InputReport &report)
{
    if (report.fails) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return;
    }
    UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    const size_t count = std::min(report.length, static_cast<size_t>(buffer->data_len));
    std::memcpy(buffer->data, report.bytes.data(), count);
    umockdev_ioctl_client_complete(client, static_cast<long>(count), 0);
}

bool HidrawStay::take_ready(TimePoint now)
{
    bool took = false;
    InputReport report;
    while (owner_.model().take_input(now, report)) {
        took = true;
        for (auto &[handle, reader] : readers_)
            reader.queued.push_back(report);
    }
    return took;
}

void HidrawStay::hand_out(Reader &reader)
{
    while (!reader.waiting.empty() && !reader.queued.empty()) {
        complete(reader.waiting.front(), reader.queued.front());
        g_object_unref(reader.waiting.front());
        reader.waiting.pop_front();
        reader.queued.pop_front();
    }
}

void HidrawStay::read(uint64_t handle, UMockdevIoctlClient *client)
{
    if (!present()) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return;
    }
    Reader &reader = readers_[handle];
    // The node's readiness is one signal for all its handles, while the kernel tells each open
    // file of its own reports: a handle woken by another's report, with none of its own and none
    // on the way, is told what the kernel's poll would have said, that nothing came.
    if (reader.queued.empty() && reader.waiting.empty() && !owner_.model().input_ready_at()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    reader.waiting.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
    service(Clock::now());
    owner_.changed(); // the last report of a reset's answer starts the reboot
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
    // Taken from the model only once a handle reads: taking the last report of a reset's answer
    // is what starts the device's reboot.
    if (read_waits_unserved() && take_ready(now))
        owner_.changed();
    bool any_queued = false;
    for (auto &[handle, reader] : readers_) {
        hand_out(reader);
        any_queued |= !reader.queued.empty();
    }
    const std::optional<TimePoint> ready = owner_.model().input_ready_at();
    set_readable(any_queued || (ready && *ready <= now));
}

bool HidrawStay::read_waits_unserved() const
{
    for (const auto &[handle, reader] : readers_)
        if (!reader.waiting.empty() && reader.queued.empty())
            return true;
    return false;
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
    for (auto &[handle, reader] : readers_) {
        for (UMockdevIoctlClient *client : reader.waiting) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            g_object_unref(client);
        }
        reader.waiting.clear();
        reader.queued.clear();
    }
    // With the master closed the pty hangs up: a host's poll on the node reports POLLHUP.
    close_fd(pty_.slave);
    close_fd(pty_.master);
}

} // namespace hidbus
