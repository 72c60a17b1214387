// The kernel side of /dev/hidrawN, emulated under umockdev.
//
// A slot is one node name with its umockdev handler; a stay is one device's time behind that
// name, from arrival to departure. The node is a link to a pty of the stay's own: the pty gives
// the node a device number that fstat reports and that sysfs names, and it makes poll tell the
// truth (one byte waits in the pty while an input report is ready). Reads and writes never touch
// the pty's data: the handler answers them, one whole report per read as hidraw does.
//
// Handles keep the stay they were opened on. Once it left the bus they fail as hidraw fails
// them (write and ioctl ENODEV, read EIO, poll POLLHUP), even when another stay has taken the
// name. A read with nothing ready waits for the next report, like a blocking hidraw read; while
// it waits, umockdev holds the handle, so another thread's write on the same handle waits too.
#pragma once

#include "harness/hidraw_ioctl.h"
#include "harness/model_port.h"

#include <glib.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace hidbus
{

// What a stay needs from the device behind it. Called with the bus lock held.
class NodeOwner
{
  public:
    virtual ~NodeOwner() = default;
    // The device's model.
    virtual ModelPort &model() = 0;
    // A report reached the model at `at`: the requests it completed can be logged.
    virtual void output_reached(TimePoint at) = 0;
    // Something changed that the bus must look at (presence, timers).
    virtual void changed() = 0;
};

// The pty behind a node: the host opens its slave through the node's link.
struct NodePty {
    int master = -1;
    int slave = -1; // the harness's own end, to take the readiness byte back
    std::string path; // the slave, the node's link target ("/dev/pts/3")
    unsigned major = 0;
    unsigned minor = 0;
};

// Opens a raw pty pair, both ends close-on-exec; false with `error` set when that fails.
bool open_node_pty(NodePty &pty, std::string &error);

class HidrawStay
{
  public:
    // The model's stay `stay` behind the node; it owns `pty` from now on.
    HidrawStay(NodeOwner &owner, uint64_t stay, HidrawInfo info, NodePty pty);
    ~HidrawStay();
    HidrawStay(const HidrawStay &) = delete;
    HidrawStay &operator=(const HidrawStay &) = delete;

    // The driver's facts, null once the stay is over.
    const HidrawInfo *info() const { return gone_ ? nullptr : &info_; }

    // ---- the host's calls (bus lock held) ----
    uint64_t opened();
    void closed(UMockdevIoctlClient *client, uint64_t token);
    void read(UMockdevIoctlClient *client);
    void write(UMockdevIoctlClient *client);

    // Hands ready reports to waiting reads and sets poll readiness (bus lock held).
    void service(TimePoint now);
    // When the next pending report becomes ready, if later than `now`.
    std::optional<TimePoint> next_wake(TimePoint now) const;
    // The device left the bus: waiting reads fail, the pty hangs up (bus lock held).
    void leave();

  private:
    // The model is still on this stay: a departure reaches the host before sysfs shows it.
    bool present();
    bool deliver(UMockdevIoctlClient *client, TimePoint now);
    void set_readable(bool readable);

    NodeOwner &owner_;
    uint64_t stay_;
    HidrawInfo info_;
    NodePty pty_;
    bool readable_ = false;
    bool gone_ = false;
    std::deque<UMockdevIoctlClient *> waiting_; // blocked reads, oldest first (referenced)
};

class HidrawSlot
{
  public:
    HidrawSlot(int number, std::mutex &bus_lock);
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
    void hide();
    // A stay is behind the name, or is being taken off sysfs (bus lock held).
    bool in_use() const { return in_use_; }
    // The name is free for the next stay once sysfs no longer shows the last one (bus lock held).
    void release() { in_use_ = false; }

  private:
    struct Handle {
        std::shared_ptr<HidrawStay> stay;
        uint64_t token = 0;
    };
    static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    HidrawStay *stay_of(UMockdevIoctlClient *client);

    int number_;
    std::mutex &lock_;
    UMockdevIoctlBase *handler_ = nullptr;
    std::shared_ptr<HidrawStay> current_;
    bool in_use_ = false;
    std::map<UMockdevIoctlClient *, Handle> handles_;
};

} // namespace hidbus
