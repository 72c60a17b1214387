// The device's side of an emulated hidraw node: what the bus needs from a Pell x2 model.
//
// The bus never holds firmware logic of its own. It hands every output report the host writes
// to the model, delivers the model's input reports one per read, and shows or hides the node
// when the model says the device arrived on or left the bus. Every call is made with the bus
// lock held, from whichever thread the event arrived on.
#pragma once

#include "sim/sim_types.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hidbus
{

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t kReportSize = 65; // report id 2 + 64 bytes, as the descriptor declares

// What the device tells the host about itself over USB in one of its modes.
struct UsbIdentity {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t release = 0; // bcdDevice
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// One input report as a read hands it over, or the failure of that read.
struct InputReport {
    std::array<uint8_t, kReportSize> bytes{};
    size_t length = kReportSize; // bytes a read delivers (a model may cut a report short)
    bool fails = false;          // the read fails (EIO) instead; a model's injected read error
};

// Whether the device is on the bus, in which mode, and for which stay: `stay` changes every
// time the device leaves or arrives, so a handle of an earlier stay is told apart.
struct Presence {
    bool on_bus = false;
    pellsim::Mode mode = pellsim::Mode::Application;
    uint64_t stay = 0;
    std::optional<TimePoint> returns_at; // set while a reboot is under way
};

class ModelPort
{
  public:
    virtual ~ModelPort() = default;

    // The device's presence now; a reboot whose delay is over brings it back first.
    virtual Presence presence() = 0;
    // The USB identity the device shows in `mode`.
    virtual UsbIdentity identity(pellsim::Mode mode) const = 0;

    // A 65-byte output report reached the device at `at`; false when the write must fail.
    virtual bool accept_output(const uint8_t *report, TimePoint at) = 0;
    // When the next input report (or read failure) is ready; empty when none is pending.
    virtual std::optional<TimePoint> input_ready_at() const = 0;
    // Takes the next input report (or read failure) if it is ready by `by`.
    virtual bool take_input(TimePoint by, InputReport &out) = 0;
    // Lets the replies held back since the hold's request go (see PellModelPort).
    virtual void release_replies() = 0;

    // The host opened the node; the token goes back to host_closed.
    virtual uint64_t host_opened() = 0;
    // The host closed a node it opened with `token`.
    virtual void host_closed(uint64_t token) = 0;

    // The cable is pulled: the device leaves the bus and stays away.
    virtual void unplug() = 0;
    // The cable is plugged in with the device starting in `mode`.
    virtual void plug(pellsim::Mode mode) = 0;

    // Requests the device received so far, in order.
    virtual size_t request_count() const = 0;
    // The `index`-th request received (index < request_count()).
    virtual pellsim::Request request(size_t index) const = 0;
    // The application area as written, up to the highest page written.
    virtual std::vector<uint8_t> flash() const = 0;
    // The last verify request succeeded.
    virtual bool verified() const = 0;
    // The application received the done request.
    virtual bool done_received() const = 0;
};

} // namespace hidbus
