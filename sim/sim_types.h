// Types shared by the simulated Pell x2's device model and its control surface.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Faults that hit one chosen request (see pellsim::first_device().inject()).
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
    AnsweredTwice,  // the reply goes out twice, one copy after the other
};

// What one read of a scripted device gets (see Device::set_script()).
struct ScriptStep {
    enum Kind {
        Reply,       // the firmware's next waiting report; a time-out when none waits
        Raw,         // `report`, padded with 0xFF to 65 bytes, `delivered` bytes of it
        Timeout,     // nothing arrives
        ReadError,   // the read fails
        Disconnect,  // the device leaves the bus for good; the read fails
        Reenumerate, // the device leaves and at once comes back in `mode`; the read fails
        Repeat,      // the report delivered last, once more; a time-out before any
    };
    Kind kind = Reply;
    std::vector<uint8_t> report;   // Raw: report id first
    int delivered = -1;            // Raw: bytes the read returns; < 0: the whole report
    Mode mode = Mode::Application; // Reenumerate
};

// One read of a scripted device as it was played: Reply and Repeat are resolved into the Raw
// report they delivered, or into a Timeout.
struct PlayedStep {
    ScriptStep step;
    size_t requests_before; // requests the device had received by then
};

} // namespace pellsim
