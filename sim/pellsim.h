// Control surface of the simulated Pell x2.
//
// The simulator implements the hidapi functions of <hidapi/hidapi.h> against a model of the
// device; tests and the demo link it in place of the real hidapi. All state is global and
// single-threaded, like the tool itself. Call pellsim::reset() at the start of every test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellsim {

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
    Mode mode;                    // the mode the device was in
    RequestKind kind;
    std::vector<uint8_t> raw;     // the whole message as joined from the reports
    uint32_t page = 0;            // flash write: "write"
    uint32_t len = 0;             // flash write: "len"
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
void reset();

// ---- the device on the bus ----
void plug(Mode mode);             // attach (or re-attach) in `mode`
void unplug();                    // leave the bus; open handles fail from now on
bool attached();
Mode mode();
void set_geometry(const Geometry &geometry);
void set_app_version(const std::string &version); // what the application reports now
std::string app_version();
void set_reboot_delay_ms(int ms); // time off the bus after a reset request (default 300)
void set_never_return(bool on);   // after the next reboot the device stays away

// ---- faults ----
// Fault on the `occurrence`-th request of `kind` counted from this call (1 = the next one).
void inject(Fault fault, RequestKind kind = RequestKind::Any, int occurrence = 1);
// Replace the reply to requests of `kind` by a raw CBOR item (a whole reply, status included).
// occurrence 0 = every such request, else only the n-th from this call.
void set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence = 0);
// The device swallows every request without answering; tests then feed raw reports.
void set_silent(bool on);
// Queue one raw input report on the open device (report id first; padded to 65 bytes).
// `delivered` < 0: a read returns the whole report; otherwise that many bytes.
void queue_input_report(const std::vector<uint8_t> &report, int delivered = -1);
// Queue `count` stale input reports that appear as soon as the device is opened.
void set_flood_on_open(int count);

// Extra enumeration entries around the real device. An entry that `opens` behaves as a
// silent device (reads time out); one that does not makes hid_open_path fail.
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
// Fast reads: a read with nothing pending returns 0 at once instead of waiting its time-out.
void set_fast_reads(bool on);
// USB full-speed model: one report per millisecond each way, plus `page_write_us` of flash
// time for every page written.
void set_usb_full_speed(bool on, uint32_t page_write_us = 0);

// ---- observation ----
const std::vector<Request> &requests();
void clear_requests();
// Every output report the host wrote (65 bytes each, report id first), in order.
const std::vector<std::vector<uint8_t>> &written_reports();
std::vector<uint8_t> flash(); // the bytes written to the application area, up to the highest page written
bool verified();              // the last verify request succeeded
bool done_received();         // the application received the done request
int open_handles();           // hid_open_path successes minus hid_close calls
int init_calls();             // hid_init calls
int exit_calls();             // hid_exit calls
int enumerations_outstanding(); // hid_enumerate lists not yet freed
int enumerate_calls();

} // namespace pellsim
