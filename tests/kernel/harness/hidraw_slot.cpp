/*
 * Routes the traffic of one device node to the stay each handle was opened on. A connecting client
 * gets a fresh serial, which leads to its handle and so to the stay that was current at that
 * moment; later ioctls, reads and writes look the stay up again from the client's address. Closes
 * take another path: the weak reference puts the serial in the inbox, and deliver_closes() passes
 * it on to the stay. The bus lock guards the handle maps, while the inbox has a lock of its own.
 */
#include "harness/hidraw_slot.h"

#include <umockdev.h>

#include <cerrno>
#include <vector>

namespace hidbus
{

struct HidrawSlot::Inbox {
    std::mutex lock;
    bool open = true; // false once the slot is gone: late closes are dropped
    std::vector<uint64_t> closes;
    std::function<void()> wake;
};

// What a weak reference carries to the notification of its client's end.
struct HidrawSlot::Tag {
    std::shared_ptr<Inbox> inbox;
    uint64_t serial;
};

HidrawSlot::HidrawSlot(int number, std::mutex &bus_lock, std::function<void()> wake)
    : number_(number), lock_(bus_lock), inbox_(std::make_shared<Inbox>())
{
    // Kept in the inbox and not reached through the slot, because on_finalized() gets only the tag
    // and may run after the slot is gone.
    inbox_->wake = std::move(wake);
}

HidrawSlot::~HidrawSlot()
{
    {
        std::lock_guard<std::mutex> hold(inbox_->lock);
        // wake() runs under this same lock, so once the flag is cleared no call to it is under way
        // and none will follow.
        inbox_->open = false;
    }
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
    GError *failure = nullptr;
    if (umockdev_testbed_attach_ioctl(bed, devnode().c_str(), handler_, &failure))
        return true;
    error = devnode() + ": " + (failure ? failure->message : "attach failed");
    if (failure)
        g_error_free(failure);
    g_object_unref(handler_);
    // Back to null, so that a later attach() tries again instead of reporting success.
    handler_ = nullptr;
    return false;
}

void HidrawSlot::detach(UMockdevTestbed *bed)
{
    if (!handler_)
        return;
    umockdev_testbed_detach_ioctl(bed, devnode().c_str(), nullptr);
    // Taken here, so the caller must not hold the bus lock. The stays are not told about the
    // handles dropped; a close that arrives for one later finds no serial and is ignored.
    std::lock_guard<std::mutex> hold(lock_);
    handles_.clear();
    serial_of_.clear();
}

void HidrawSlot::show(std::shared_ptr<HidrawStay> stay)
{
    current_ = std::move(stay);
    in_use_ = true;
}

void HidrawSlot::deliver_closes()
{
    std::vector<uint64_t> closes;
    {
        std::lock_guard<std::mutex> hold(inbox_->lock);
        // Swapped out so that the inbox lock is free again before any stay is called; a close that
        // comes in meanwhile waits for the next call.
        closes.swap(inbox_->closes);
    }
    for (uint64_t serial : closes)
        close_handle(serial);
}

void HidrawSlot::close_handle(uint64_t serial)
{
    auto it = handles_.find(serial);
    if (it == handles_.end())
        return; // closed already, when a new client took over the address
    // A copy, because the erase destroys the map's entry and its reference to the stay, which must
    // last through closed().
    const Handle handle = it->second;
    handles_.erase(it);
    auto live = serial_of_.find(handle.client);
    if (live != serial_of_.end() && live->second == serial)
        serial_of_.erase(live);
    if (handle.stay)
        handle.stay->closed(serial, handle.token);
}

// The plain pointer holds good while the bus lock is held, since the handle in the map owns a
// reference. For an unknown client `serial` is left untouched.
HidrawStay *HidrawSlot::stay_of(UMockdevIoctlClient *client, uint64_t *serial)
{
    auto live = serial_of_.find(client);
    if (live == serial_of_.end())
        return nullptr;
    auto it = handles_.find(live->second);
    if (serial)
        *serial = live->second;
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
    uint64_t serial = 0;
    // With no stay a read fails with EIO but a write with ENODEV, as the kernel's hidraw driver
    // answers for a device that is gone.
    if (HidrawStay *stay = slot->stay_of(client, &serial))
        stay->read(serial, client);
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
    // A client at the address of one whose end is still queued: that one is closed for sure.
    auto earlier = slot->serial_of_.find(client);
    // Say serial 5 ended at this address and its close is still queued: handle 5 is closed here,
    // the new client becomes 6, and the queued 5 later finds nothing, so the stay hears of it
    // once.
    if (earlier != slot->serial_of_.end())
        slot->close_handle(earlier->second);
    const uint64_t serial = slot->next_serial_++;
    g_object_weak_ref(G_OBJECT(client), on_finalized, new Tag{slot->inbox_, serial});
    // A handle opened while no stay is shown (between departure and removal) reaches nothing.
    Handle handle{slot->current_, 0, client};
    if (handle.stay)
        handle.token = handle.stay->opened(serial);
    slot->handles_[serial] = handle;
    slot->serial_of_[client] = serial;
}

void HidrawSlot::on_finalized(gpointer data, GObject *)
{
    Tag *tag = static_cast<Tag *>(data);
    {
        std::lock_guard<std::mutex> hold(tag->inbox->lock);
        if (tag->inbox->open) {
            tag->inbox->closes.push_back(tag->serial);
            // Called with the inbox lock held, so it must not wait for the bus lock:
            // deliver_closes() takes the two in the opposite order.
            tag->inbox->wake();
        }
    }
    delete tag;
}

} // namespace hidbus
