// Internal state of the simulated Pell x2, shared by the control surface and the hidapi entry
// points. Not for tests: they use pellsim.h.
#pragma once

#include "sim/pellsim.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct hid_device_ {
    bool ghost;
    uint64_t session; // the device's stay on the bus (a ghost: the reset() generation)
    std::wstring error;
};

namespace pellsim
{
namespace detail
{

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t kReportSize = 65;
constexpr size_t kPayloadSize = 63;
constexpr uint8_t kReportId = 0x02;

struct InputReport {
    std::array<uint8_t, kReportSize> bytes;
    int delivered = static_cast<int>(kReportSize);
    TimePoint available_at;
    bool reboot_after = false; // the last report of an accepted reset reply
};

struct FaultEntry {
    Fault fault;
    RequestKind kind;
    int remaining;
};

struct ReplyOverride {
    RequestKind kind;
    std::vector<uint8_t> cbor;
    int remaining; // 0: every matching request
};

struct Identity {
    uint16_t pid;
    uint16_t release;
    const wchar_t *manufacturer;
    const wchar_t *product;
    const wchar_t *serial;
};

struct State {
    // the device on the bus
    bool attached = true;
    Mode mode = Mode::Application;
    uint64_t session = 1;
    int session_handles = 0;
    Geometry geometry;
    std::string app_version = "1.0.0";
    int reboot_delay_ms = 300;
    bool never_return = false;
    bool rebooting = false;
    TimePoint reboot_at;
    Mode reboot_target = Mode::Application;
    int interface_number = 0;

    // firmware state
    std::vector<uint8_t> flash;      // the App area, erased to 0xFF
    std::vector<bool> pages_written; // since the last erase
    size_t written_end = 0;          // end of the highest page written
    bool write_session_open = false; // a flash write was seen since entering the bootloader
    bool write_error = false;        // a flash write failed since the last erase
    bool verified = false;           // the last verify succeeded
    bool written_after_verify = false;
    bool done_received = false;
    bool reset_pending = false; // an accepted reset waits for its reply to be read

    // link
    std::vector<uint8_t> assembly; // output reports joined so far
    bool assembling = false;
    uint8_t next_seq = 0;
    std::deque<InputReport> input;
    bool read_error_pending = false;

    // faults and modes
    std::vector<FaultEntry> faults;
    std::vector<ReplyOverride> overrides;
    bool silent = false;
    int flood_on_open = 0;
    std::vector<Ghost> ghosts;
    uint64_t ghost_generation = 1;
    bool fast_reads = false;
    bool usb_full_speed = false;
    uint32_t page_write_us = 0;
    TimePoint out_free_at;
    TimePoint in_free_at;

    // observation
    std::vector<Request> requests;
    std::vector<std::vector<uint8_t>> written_reports;
    int open_handles = 0;
    int init_calls = 0;
    int exit_calls = 0;
    int enumerations_outstanding = 0;
    int enumerate_calls = 0;
    std::wstring last_error = L"Success";
};

State &state();
const TimePoint &epoch();

// Brings the device back once its reboot time has come.
void advance();
bool handle_live(const hid_device_ *dev);
const Identity &identity(Mode mode);
std::string real_path();
std::string ghost_path(size_t index);
// A real-device handle was opened / closed.
void on_open();
void on_close(const hid_device_ *dev);
// Output report from the host, accepted on the bus at `accepted_at`; returns false when the
// write must fail.
bool on_output_report(const uint8_t *report, TimePoint accepted_at);
// Pops the next input report; triggers the reset reboot when it was the reply's last report.
InputReport pop_input();
// The next frame boundary at or after `t`.
TimePoint frame_ceil(TimePoint t);

} // namespace detail
} // namespace pellsim
