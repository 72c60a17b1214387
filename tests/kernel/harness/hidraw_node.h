// One stay of a device behind /dev/hidrawN: the kernel side of the node from the device's
// arrival to its departure, emulated under umockdev (see hidraw_slot.h for the name itself).
//
// The node is a link to a pty of the stay's own: the pty gives the node a device number that
// fstat reports and that sysfs names, and it makes poll tell the truth (one byte waits in the
// pty while an input report is ready). Reads and writes never touch the pty's data: the handler
// answers them, one whole report per read as hidraw does. As hidraw does, every open handle gets
// its own copy of each input report: a report leaves the model when a handle first reads, and is
// then queued for every open handle. The pty's readiness is shared by the node's handles: poll
// reads ready while any handle has a report waiting.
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
#include <string>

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
    // The slot's handle `handle` was opened; the token goes back to closed().
    uint64_t opened(uint64_t handle);
    // The handle opened with `token` was closed. (A waiting read keeps its handle alive.)
    void closed(uint64_t handle, uint64_t token);
    // Completes the client's read with the handle's next report, or lets it wait for one.
    void read(uint64_t handle, UMockdevIoctlClient *client);
    // Hands the client's 65-byte output report to the model and completes the write.
    void write(UMockdevIoctlClient *client);

    // Hands ready reports to waiting reads and sets poll readiness (bus lock held).
    void service(TimePoint now);
    // When the next pending report becomes ready, if later than `now`.
    std::optional<TimePoint> next_wake(TimePoint now) const;
    // The device left the bus: waiting reads fail, the pty hangs up (bus lock held).
    void leave();

  private:
    // One open handle's own input: the reports it has not read yet, and its blocked reads.
    struct Reader {
        std::deque<InputReport> queued;
        std::deque<UMockdevIoctlClient *> waiting; // oldest first (referenced)
    };
    // The model is still on this stay: a departure reaches the host before sysfs shows it.
    bool present();
    // Copies every report the model has ready to each open handle; true when there was one.
    bool take_ready(TimePoint now);
    // A handle's read waits with nothing queued for it.
    bool read_waits_unserved() const;
    // Completes the reader's blocked reads with its queued reports.
    void hand_out(Reader &reader);
    static void complete(UMockdevIoctlClient *client, const InputReport &report);
    void set_readable(bool readable);

    NodeOwner &owner_;
    uint64_t stay_;
    HidrawInfo info_;
    NodePty pty_;
    bool readable_ = false;
    bool gone_ = false;
    std::map<uint64_t, Reader> readers_; // by the slot's handle serial
};

} // namespace hidbus
