// Control surface of the simulated Pell x2.
//
// The simulator implements the hidapi functions of <hidapi/hidapi.h> against a model of the
// device; tests and the demo link it in place of the real hidapi. All state is global and
// single-threaded, like the tool itself. Call pellsim::reset() at the start of every test.
// Without any call the device is in its reset() state, so a demo can link it as it is.
//
// The model in short:
// - Identities: bootloader 20A0:0007, application 20A0:0008; the device's entry is listed under
//   device_path() with usage page 0xFF00, usage 1 and interface 0 unless changed.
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
//   the bootloader it returns as the application only when the last verify succeeded and nothing
//   was written after it; otherwise it returns as the bootloader.
// - An upgraded application's version: the printable ASCII (0x20-0x7E, at most 31 bytes) that
//   follows the marker "PELLX2-VERSION=" in the written image, or, without the marker,
//   "crc-XXXXXXXX": the image's CRC-32 (IEEE, as zlib computes it) in upper-case hexadecimal.
// - A handle belongs to one stay of the device on the bus: once the device leaves (reset,
//   unplug(), plug(), reset(), Disconnect), writes and reads on it fail at once with
//   hid_error() "device disconnected", even after the device is back.
// - hid_exit() only counts: open handles keep working.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellsim
{

enum class Mode { Bootloader, Application };

// Flash geometry reported under "Flash" by the bootloader's mem reply.
struct Geometry {
    uint32_t pages = 512;   // 128-byte pages
    uint32_t total = 65536; // 64 KiB of flash
    uint32_t sectors = 64;  // 1 KiB sectors
    uint32_t app = 57344;   // 56 KiB for the application image
};

enum class RequestKind { Any, Version, Mem, Reset, FlashWrite, Verify, Done, Unknown };

// One request as the device received it (all reports joined).
struct Request {
    Mode mode; // the mode the device was in
    RequestKind kind;
    std::vector<uint8_t> raw; // the whole message as joined from the reports
    uint32_t page = 0;        // flash write: "write"
    uint32_t len = 0;         // flash write: "len"
};

// Faults that hit one chosen request (see inject()).
enum class Fault {
    NoReply,        // the request is swallowed: the host's read times out
    NegativeStatus, // reply [-1]
    NotArray,       // reply is a map, not an array
    OverLongReply,  // reply of 300 bytes (more than the 256 the host accepts)
    BadLastLength,  // the reply's last report claims more than 63 bytes
    ShortRead,      // a reply report is delivered with fewer bytes than its header claims
    Disconnect,     // the device leaves the bus on receiving the request and stays away
    ReadError,      // the host's next read fails (-1)
    WriteError,     // the host's write of this request's first report fails (-1)
};

// Back to a fresh device: attached, application mode, default geometry, version "1.0.0",
// erased flash, empty logs, no faults, counters at 0, real-time reads, no USB timing.
// Handles still open become dead but are not freed: closing them stays the owner's duty.
void reset();

// ---- the device on the bus ----
void plug(Mode mode); // attach (or re-attach: open handles die) in `mode`
void unplug();        // leave the bus; open handles fail from now on
bool attached();      // on the bus now (a finished reboot counts)
Mode mode();          // while off the bus: the mode it was last in
void set_geometry(const Geometry &geometry);
void set_app_version(const std::string &version); // what the application reports now
std::string app_version();
void set_reboot_delay_ms(int ms); // time off the bus after a reset request (default 300)
void set_never_return(bool on);   // while on, a rebooting device stays away until plug()

// ---- faults ----
// Fault on the `occurrence`-th request of `kind` counted from this call (1 = the next one;
// values below 1 count as 1). Several faults may hit the same request.
// WriteError counts messages by the kind their first report shows; the message is then not
// received (not logged). The other faults count received requests. NegativeStatus refuses the
// request (nothing is done); the reply faults (NotArray, OverLongReply, BadLastLength, ShortRead,
// ReadError) change only what the host reads, the request itself is carried out. ShortRead cuts
// the reply's first report. NoReply and Disconnect: nothing is done and nothing answered.
void inject(Fault fault, RequestKind kind = RequestKind::Any, int occurrence = 1);
// Replace the reply to requests of `kind` by a raw CBOR item (a whole reply, status included).
// occurrence 0 = every such request, else only the n-th from this call. The request itself is
// still carried out (a reset still reboots); an empty reply is one report with header 0.
void set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence = 0);
// The device swallows every request without answering (requests are still logged, none is
// carried out); tests then feed raw reports.
void set_silent(bool on);
// Queue one raw input report on the open device (report id first; padded with 0xFF to 65 bytes).
// Queued while nothing is open, it waits for the next open. Reports still pending when the last
// handle closes are lost.
// `delivered` < 0: a read returns the whole report; otherwise that many bytes.
void queue_input_report(const std::vector<uint8_t> &report, int delivered = -1);
// Queue `count` stale input reports (stale [0] answers) that appear every time the device is
// opened, until set back to 0.
void set_flood_on_open(int count);

// Extra enumeration entries around the real device. An entry that `opens` behaves as a
// silent device (reads time out); one that does not makes hid_open_path fail. Ghosts stay
// listed while the device itself is off the bus, and reset() removes them.
struct Ghost {
    uint16_t vid = 0x20A0;
    uint16_t pid = 0x0008;
    int interface_number = 1;
    bool opens = false;
    bool before_device = true; // listed before the real device's entry
};
void add_ghost(const Ghost &ghost);
// The device's own entry reports this interface number (default 0).
void set_interface_number(int interface_number);

// ---- time ----
// Reads with nothing pending wait out their time-out (sleeping; -1 waits 10 s), unless fast reads
// are on. A read on a handle whose device left returns -1 at once.
// Fast reads: a read with nothing pending returns 0 at once instead of waiting its time-out.
void set_fast_reads(bool on);
// USB full-speed model: one report per millisecond each way, plus `page_write_us` of flash
// time for every page written. Each output report is accepted at the next free 1-ms frame
// boundary (hid_write sleeps until then); a reply's first report is ready one frame after the
// request's last report (plus the flash time), later reports one frame apart.
void set_usb_full_speed(bool on, uint32_t page_write_us = 0);

// ---- observation ----
const std::vector<Request> &requests();
void clear_requests();
// Every output report the host wrote (65 bytes each, report id first), in order.
// Reports to ghosts and writes that failed are not in it.
const std::vector<std::vector<uint8_t>> &written_reports();
// The bytes written to the application area, up to the end of the highest page written.
std::vector<uint8_t> flash();
bool verified();                // the last verify request succeeded
bool done_received();           // the application received the done request
int open_handles();             // hid_open_path successes (ghosts too) minus hid_close calls
int init_calls();               // hid_init calls
int exit_calls();               // hid_exit calls
int enumerations_outstanding(); // hid_enumerate lists not yet freed
int enumerate_calls();
std::string device_path(); // the path under which the device's own entry is listed

} // namespace pellsim
