// One simulated Pell x2: its firmware and its end of the USB link (report framing both ways,
// the queue of input reports, reboots, injected faults, the USB full-speed timing).
//
// The model is transport-neutral: a transport (the hidapi stand-in, or a harness that emulates
// a hidraw node) hands it output reports, takes its input reports and asks whether it is on the
// bus. It never reads a clock and never sleeps: every call that depends on time gets it passed
// in. It is not thread-safe; its owner serialises the calls.
//
// The firmware's behaviour (requests, replies, flash, reboots, faults) is documented in
// sim/pellsim.h.
#pragma once

#include "sim/sim_types.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellsim
{

class DeviceModel
{
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr size_t kReportSize = 65; // report id and 64 bytes, both ways
    using Report = std::array<uint8_t, kReportSize>;

    // What a host's read finds (see take_input()).
    struct Input {
        enum Status { Ready, Error, Later, Nothing };
        Status status = Nothing;
        Report bytes{};       // Ready: the report, report id first
        int delivered = 0;    // Ready: how many of its bytes the read returns
        TimePoint ready_at{}; // Later: when the next report is ready
    };

    // A reboot under way that will bring the device back.
    struct Return {
        TimePoint at;
        Mode mode;
    };

    // A device that arrives on the bus in `mode` at `now`.
    DeviceModel(Mode mode, TimePoint now);
    ~DeviceModel();
    DeviceModel(DeviceModel &&) noexcept;
    DeviceModel &operator=(DeviceModel &&) noexcept;

    // ---- presence on the bus ----
    bool attached() const;                     // on the bus (as of the last advance())
    Mode mode() const;                         // while away: the mode it was last in
    uint64_t stay() const;                     // changes whenever the device leaves or arrives
    TimePoint arrived_at() const;              // when the current (or last) stay began
    std::optional<Return> pending_return() const; // none while on the bus or away for good
    bool advance(TimePoint now);               // ends a due reboot; true when the device arrived
    void plug(Mode mode, TimePoint now);       // arrives in `mode` (leaving first if attached)
    void unplug();                             // leaves the bus until plug()

    // ---- the host's end of the link (ignored while the device is away) ----
    void host_opened(TimePoint now); // a host opened the device's node
    // A host closed a node it opened during stay `opened_in` (a node of an earlier stay is gone).
    void host_closed(uint64_t opened_in, TimePoint now);
    // When the next output report can go over the bus (now unless USB full speed); reserves it.
    TimePoint output_slot(TimePoint now);
    // One 65-byte output report, accepted on the bus at `at`; false when the write fails.
    bool accept_output(const uint8_t *report, TimePoint at);
    // Takes the next input report that is ready by `now`, or tells why there is none.
    Input take_input(TimePoint now);
    // When a read would next find something (a report or an error); none while nothing is queued.
    std::optional<TimePoint> next_input_at() const;
    // Queues one raw input report (padded with 0xFF); `delivered` < 0 delivers it whole.
    void queue_input(const std::vector<uint8_t> &report, int delivered, TimePoint now);

    // ---- a scripted source of input (see Device::set_script in sim/pellsim.h) ----
    void set_script(std::vector<ScriptStep> steps); // from now on reads play these steps
    bool scripted() const;                          // reads play a script: they never wait
    const std::vector<PlayedStep> &played() const;  // every read of the script so far

    // ---- behaviour (see sim/pellsim.h) ----
    void set_geometry(const Geometry &geometry);
    void set_app_version(const std::string &version);
    std::string app_version() const;
    void set_reboot_delay_ms(int ms);
    void set_never_return(bool on);
    void inject(Fault fault, RequestKind kind, int occurrence);
    void set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence);
    void set_silent(bool on);
    void set_flood_on_open(int count);
    void set_usb_full_speed(bool on, uint32_t page_write_us);

    // ---- observation ----
    const std::vector<Request> &requests() const;
    void clear_requests();
    void clear_written_reports();
    const std::vector<std::vector<uint8_t>> &written_reports() const;
    std::vector<uint8_t> flash() const;
    bool verified() const;
    bool done_received() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace pellsim
