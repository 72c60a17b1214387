// Control surface of the simulated Pell x2 bus.
//
// The simulator implements the hidapi functions of <hidapi/hidapi.h> against a bus of simulated
// devices; tests and the demo link it in place of the real hidapi. The bus holds the first device
// (always there) and any number of added ones, each a Device with its own state and its own
// time. Everything here and every hidapi call is safe to use from several threads at once: one
// mutex guards the bus and nothing sleeps while holding it, so a read waiting on one device never
// holds up another. Call pellsim::reset() at the start of every test. Without any call the bus
// is in its reset() state, so a demo can link it as it is. A device is driven through its Device
// (first_device() for the one always there); the free functions act on the whole bus.
//
// The model in short:
// - Identities: bootloader 20A0:0007, application 20A0:0008; a device's entry is listed under
//   Device::path() with usage page 0xFF00, usage 1 and interface 0 unless changed, and with the
//   device's serial number in both modes ("" when it has none, as hidraw gives it).
// - Nodes: like the kernel's hidraw nodes, each arrival of a device on the bus takes the lowest
//   free number: its path is /dev/hidraw-simN. A lone device is therefore always
//   /dev/hidraw-sim0, but with several, a device that reboots may come back under a path another
//   one had. Ghosts take the lowest free number from 1 when added and keep it.
// - Listing order: ghosts placed before the devices, then the devices in the order they last
//   arrived on the bus (a reboot or a plug() moves a device to the end), then the other ghosts.
// - Output reports must be 65 bytes (else hid_write fails). Report id 0x02, then a header: bit 7
//   set = 63 payload bytes and more follow, with sequence numbers 0, 1, ... in bits 0-6 (a wrong
//   one spoils the message); bit 7 clear = the last report, bits 0-6 = its payload count (1-63).
//   Reports with another report id are accepted on the bus and ignored by the firmware.
// - Each joined message is decoded as CBOR by the device's own reader; the first key of the
//   top-level map names the request. Anything it cannot decode is answered with [-1] and logged
//   as RequestKind::Unknown.
// - Replies are CBOR arrays, status first, framed in 65-byte input reports padded with 0xFF:
//   version query (application) [0, {"version": app_version()}]; mem query (bootloader)
//   [0, {"Boot": "1.4", "Flash": {"Pages", "Total", "Sectors", "App"}}], (application)
//   [0, {"RAM": 8192}]; reset [0] in either mode; flash write, verify (bootloader) and done
//   (application) [0] or [-1]. A request the current mode does not serve gets [-1].
// - Flash write: the first one after entering the bootloader erases the App area to 0xFF. It is
//   refused unless "len" is 1 to 3 whole pages, the pages lie inside "App", one 0xFF separator
//   byte follows the CBOR item and exactly "len" bytes follow that. A refused write spoils the
//   session: verify fails until the next erase.
// - Verify succeeds when at least one page was written, the written pages run from page 0 without
//   a gap and no write was refused since the erase.
// - Reset: after answering, the device leaves the bus as soon as the host has read the answer's
//   last report or closed the handle, and returns after the reboot delay in the other mode. From
//   the bootloader it returns as the application when the last verify succeeded and nothing
//   was written after it, or when nothing was written since it left an application that ran (the
//   old application is intact, and runs again); otherwise it returns as the bootloader. A device
//   plugged in its bootloader has no application known to run.
// - An upgraded application's version: the printable ASCII (0x20-0x7E, at most 31 bytes) that
//   follows the marker "PELLX2-VERSION=" in the written image, or, without the marker,
//   "crc-XXXXXXXX": the image's CRC-32 (IEEE, as zlib computes it) in upper-case hexadecimal.
// - A handle belongs to one stay of the device on the bus: once the device leaves (reset,
//   unplug(), plug(), reset(), Disconnect), writes and reads on it fail at once with
//   hid_error() "device disconnected", even after the device is back. A read waiting on a device
//   that leaves returns -1 then.
// - A device with access denied is listed, but hid_open_path fails on it ("Permission denied").
// - A scripted device (Device::set_script) hands its host only what its script says, one step per
//   read on a live handle, and never makes a read wait; once the script has run out every read
//   times out. Its firmware still receives, carries out and answers every request as above, but
//   the answers only reach the host through Reply steps, which take them from the device's queue
//   in order, stale or not. Disconnect and Reenumerate take the device off the bus (the reading
//   handle and every other one die), Reenumerate bringing it back at once in the step's mode at
//   the same location. A reboot after a reset request happens as without a script.
// - hid_exit() only counts: open handles keep working. hid_error(NULL) tells the calling
//   thread's last failure.
#pragma once

#include "sim/sim_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellsim
{

namespace detail
{
struct DeviceSlot;
struct Bus;
} // namespace detail

// One simulated Pell x2 on the bus. The bus creates and owns it; it lives until reset() (the
// first device for good). Getters return copies, taken under the bus's lock.
class Device
{
  public:
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // ---- on the bus ----
    void plug(Mode mode); // attach (or re-attach: open handles die) in `mode`
    void unplug();        // leave the bus; open handles fail from now on
    bool attached() const; // on the bus now (a finished reboot counts)
    Mode mode() const;     // while off the bus: the mode it was last in
    // The path of its node; while off the bus, the path it last had.
    std::string path() const;
    // USB location such as "1-4.2" that the platform lookup reports; "" = the host cannot tell.
    std::string location() const;
    void set_location(const std::string &location);
    // The serial number hidapi lists and hid_get_serial_number_string gives; "" = none.
    std::string serial() const;
    void set_serial(const std::string &serial);
    // Listed, but opening fails as for lack of permission and dev_access_denied() says 1.
    void set_access_denied(bool on);
    void set_interface_number(int interface_number); // of its entry (default 0)

    // ---- firmware ----
    void set_geometry(const Geometry &geometry);
    void set_app_version(const std::string &version); // what the application reports now
    std::string app_version() const;
    void set_reboot_delay_ms(int ms); // time off the bus after a reset request (default 300)
    void set_never_return(bool on);   // while on, a rebooting device stays away until plug()

    // ---- faults ----
    // Fault on the `occurrence`-th request of `kind` counted from this call (1 = the next one;
    // values below 1 count as 1). Several faults may hit the same request.
    // WriteError counts messages by the kind their first report shows; the message is then not
    // received (not logged). The other faults count received requests. NegativeStatus refuses
    // the request (nothing is done); the reply faults (NotArray, OverLongReply, BadLastLength,
    // ShortRead, ReadError) change only what the host reads, the request itself is carried out.
    // ShortRead cuts the reply's first report. NoReply and Disconnect: nothing is done and
    // nothing answered.
    void inject(Fault fault, RequestKind kind = RequestKind::Any, int occurrence = 1);
    // Replace the reply to requests of `kind` by a raw CBOR item (a whole reply, status
    // included). occurrence 0 = every such request, else only the n-th from this call. The
    // request itself is still carried out (a reset still reboots); an empty reply is one report
    // with header 0.
    void set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence = 0);
    // The device swallows every request without answering (requests are still logged, none is
    // carried out); tests then feed raw reports.
    void set_silent(bool on);
    // Queue one raw input report on the open device (report id first; padded with 0xFF to 65
    // bytes). Queued while nothing is open, it waits for the next open. Reports still pending
    // when the last handle closes are lost. `delivered` < 0: a read returns the whole report;
    // otherwise that many bytes.
    void queue_input_report(const std::vector<uint8_t> &report, int delivered = -1);
    // Queue `count` stale input reports (stale [0] answers) that appear every time the device
    // is opened, until set back to 0.
    void set_flood_on_open(int count);
    // From now on the host's reads play `steps` (see the model above); replaces any script.
    void set_script(const std::vector<ScriptStep> &steps);
    // Every read of the script so far, with what it delivered.
    std::vector<PlayedStep> played() const;

    // ---- time ----
    // This device's reads only (see the bus-wide set_fast_reads).
    void set_fast_reads(bool on);
    // USB full-speed model: one report per millisecond each way, plus `page_write_us` of flash
    // time for every page written. Each output report is accepted at the next free 1-ms frame
    // boundary (hid_write sleeps until then); a reply's first report is ready one frame after
    // the request's last report (plus the flash time), later reports one frame apart. Each
    // device has its own frames.
    void set_usb_full_speed(bool on, uint32_t page_write_us = 0);

    // ---- observation ----
    std::vector<Request> requests() const; // every request received, in order
    void clear_requests();
    // Every output report the host wrote (65 bytes each, report id first), in order.
    // Reports to ghosts and writes that failed are not in it.
    std::vector<std::vector<uint8_t>> written_reports() const;
    void clear_written_reports(); // for long runs, whose report log would grow without end
    // The bytes written to the application area, up to the end of the highest page written.
    std::vector<uint8_t> flash() const;
    bool verified() const;      // the last verify request succeeded
    bool done_received() const; // the application received the done request
    int open_handles() const;   // hid_open_path successes on it minus hid_close calls

  private:
    friend struct detail::Bus;
    explicit Device(std::unique_ptr<detail::DeviceSlot> slot);
    std::unique_ptr<detail::DeviceSlot> slot_;
};

// ---- the bus ----

// Back to a bus with the first device alone on it, fresh: attached at location "1-1" with serial
// "PX2-0001", application mode, default geometry, version "1.0.0", erased flash, empty logs, no
// faults, no script, counters at 0, real-time reads, no USB timing. Added devices and ghosts are
// removed (references to added devices dangle). Handles still open become dead but are not
// freed: closing them stays the owner's duty (and does not count against the fresh bus).
void reset();
Device &first_device(); // always there
// A new device, attached at once in `mode`; it reads as fast as set_fast_reads() last said.
Device &add_device(const std::string &location, const std::string &serial,
                   Mode mode = Mode::Application);
std::vector<Device *> devices(); // every device, on the bus or not, the first device first

// Extra enumeration entries around the devices. An entry that `opens` behaves as a silent device
// (reads time out); one that does not makes hid_open_path fail. Ghosts show the first device's
// serial number, stay listed while the devices are off the bus, and reset() removes them.
struct Ghost {
    uint16_t vid = 0x20A0;
    uint16_t pid = 0x0008;
    int interface_number = 1;
    bool opens = false;
    bool before_device = true; // listed before the devices' entries
};
void add_ghost(const Ghost &ghost);

// ---- time ----
// Reads with nothing pending wait out their time-out (sleeping; -1 waits 10 s), unless fast reads
// are on. A read on a handle whose device left returns -1 at once.
// Something that arrives while a read waits (a queued report, a reply due) ends the wait.
// Fast reads: a read with nothing pending returns 0 at once instead of waiting its time-out.
// This sets every device, present and added later, and the ghosts; Device::set_fast_reads one.
void set_fast_reads(bool on);

// ---- observation ----
// Told of every arrival (true) and departure (false) of a device, with its location and serial,
// at the moment the bus takes note of it and with the bus locked: it must not call the bus.
// Empty: none. reset() keeps it.
using PresenceListener =
    std::function<void(const std::string &location, const std::string &serial, bool on_bus)>;
void set_presence_listener(PresenceListener listener);
int open_handles();             // bus-wide hid_open_path successes (ghosts too) minus hid_close
int init_calls();               // hid_init calls
int exit_calls();               // hid_exit calls
int enumerations_outstanding(); // hid_enumerate lists not yet freed
int enumerate_calls();
int read_calls();          // hid_read_timeout and hid_read calls, on devices and ghosts
// CPU seconds the callers' threads spent inside the simulated bus (its models, its USB timing)
// since the program started.
double cpu_seconds();

} // namespace pellsim
