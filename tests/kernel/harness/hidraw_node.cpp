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

void HidrawStay::closed(uint64_t token)
{
    owner_.model().host_closed(token);
    owner_.changed(); // closing may let a reset's reboot begin
}

bool HidrawStay::deliver(UMockdevIoctlClient *client, TimePoint now)
{
    InputReport report;
    if (!owner_.model().take_input(now, report))
        return false;
    if (report.fails) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return true;
    }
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

} // namespace hidbus
