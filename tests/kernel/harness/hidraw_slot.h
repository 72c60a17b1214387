// One node name, /dev/hidrawN, with its umockdev handler. Stays come and go behind the name;
// each handle keeps the stay it was opened on.
//
// umockdev 0.17 never emits "client-vanished": a handle's close shows only as umockdev letting
// go of its client object. A weak reference catches that on umockdev's worker thread, which
// must not wait for the bus lock there (an unref under that lock can end up in the same
// notification), so the close is queued and the bus thread hands it to the stay.
#pragma once

#include "harness/hidraw_node.h"

#include <glib-object.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace hidbus
{

class HidrawSlot
{
  public:
    // `bus_lock` guards the models; `wake` tells the bus thread that closes are queued.
    HidrawSlot(int number, std::mutex &bus_lock, std::function<void()> wake);
    ~HidrawSlot();
    HidrawSlot(const HidrawSlot &) = delete;
    HidrawSlot &operator=(const HidrawSlot &) = delete;

    // "/dev/hidrawN".
    std::string devnode() const;
    int number() const { return number_; }
    // Puts the handler on the node (once, before its first stay).
    bool attach(UMockdevTestbed *bed, std::string &error);
    // Takes the handler off again; no host may use the node any more.
    void detach(UMockdevTestbed *bed);

    // New handles reach `stay` from now on (bus lock held).
    void show(std::shared_ptr<HidrawStay> stay);
    // New handles reach nothing (bus lock held).
    void hide() { current_.reset(); }
    // A stay is behind the name, or is being taken off sysfs (bus lock held).
    bool in_use() const { return in_use_; }
    // The name is free for the next stay once sysfs no longer shows the last one (bus lock held).
    void release() { in_use_ = false; }
    // Tells the stays about the handles closed since the last call (bus lock held).
    void deliver_closes();

  private:
    struct Inbox;
    struct Tag;
    struct Handle {
        std::shared_ptr<HidrawStay> stay; // null: opened while no stay was shown
        uint64_t token = 0;
        UMockdevIoctlClient *client = nullptr;
    };
    static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void on_finalized(gpointer tag, GObject *client);
    // The stay the client's handle reaches, and the handle's serial when `serial` is given.
    HidrawStay *stay_of(UMockdevIoctlClient *client, uint64_t *serial = nullptr);
    void close_handle(uint64_t serial);

    int number_;
    std::mutex &lock_;
    std::function<void()> wake_;
    UMockdevIoctlBase *handler_ = nullptr;
    std::shared_ptr<HidrawStay> current_;
    bool in_use_ = false;
    uint64_t next_serial_ = 1;
    // Open handles by serial, and the serial of the live client object at each address.
    std::map<uint64_t, Handle> handles_;
    std::map<UMockdevIoctlClient *, uint64_t> serial_of_;
    // Closes queued by the weak references; it outlives the slot if a client outlives it.
    std::shared_ptr<Inbox> inbox_;
};

} // namespace hidbus
