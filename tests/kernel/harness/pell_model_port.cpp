/*
 * Lets the bus drive one pellsim::DeviceModel through the ModelPort calls. Calls that bring no
 * time of their own but need one get the current steady clock time. Output reports go straight to
 * the model, while input passes a gate first: during a hold nothing is shown as pending or handed
 * over, though the model keeps its queue.
 */
#include "harness/pell_model_port.h"

#include <utility>

namespace hidbus
{

PellModelPort::PellModelPort(std::string serial, pellsim::Mode mode)
    : serial_(std::move(serial)), model_(mode, Clock::now())
{
}

void PellModelPort::set_strings(std::string manufacturer, std::string product)
{
    manufacturer_ = std::move(manufacturer);
    product_ = std::move(product);
}

Presence PellModelPort::presence()
{
    // The model moves on only when told the time, so a reboot that is due must be completed before
    // its state is read.
    model_.advance(Clock::now());
    Presence p;
    p.on_bus = model_.attached();
    p.mode = model_.mode();
    p.stay = model_.stay();
    if (const auto back = model_.pending_return())
        p.returns_at = back->at;
    return p;
}

UsbIdentity PellModelPort::identity(pellsim::Mode mode) const
{
    // What the device's USB descriptors say in each mode.
    if (mode == pellsim::Mode::Bootloader)
        return UsbIdentity{0x20A0, 0x0007, 0x0104, manufacturer_, product_ + " Bootloader",
                           serial_};
    return UsbIdentity{0x20A0, 0x0008, 0x0100, manufacturer_, product_, serial_};
}

bool PellModelPort::accept_output(const uint8_t *report, TimePoint at)
{
    // Not subject to the hold: requests are still taken and counted while the replies wait.
    return model_.accept_output(report, at);
}

std::optional<TimePoint> PellModelPort::input_ready_at() const
{
    // With hold_replies_from(3) input flows while two requests are in; the third makes the count 3
    // >= 3 and stops it, including earlier replies not yet read. release_replies() sets the
    // threshold to 0, which ends the hold.
    if (holding())
        return std::nullopt;
    return model_.next_input_at();
}

bool PellModelPort::take_input(TimePoint by, InputReport &out)
{
    if (holding())
        return false;
    const pellsim::DeviceModel::Input in = model_.take_input(by);
    switch (in.status) {
    case pellsim::DeviceModel::Input::Ready:
        out.bytes = in.bytes;
        out.length = static_cast<size_t>(in.delivered);
        out.fails = false;
        return true;
    case pellsim::DeviceModel::Input::Error:
        // A failed read carries no data, so `bytes` and `length` keep what the caller had in them.
        out.fails = true;
        return true;
    case pellsim::DeviceModel::Input::Later:
    case pellsim::DeviceModel::Input::Nothing:
        // Not due yet and nothing queued look the same to the caller; input_ready_at() tells them
        // apart.
        break;
    }
    return false;
}

uint64_t PellModelPort::host_opened()
{
    model_.host_opened(Clock::now());
    // The model tells a handle of an earlier stay apart by the stay it was opened in.
    return model_.stay();
}

void PellModelPort::host_closed(uint64_t token)
{
    model_.host_closed(token, Clock::now());
}

void PellModelPort::unplug()
{
    model_.unplug();
}

void PellModelPort::plug(pellsim::Mode mode)
{
    model_.plug(mode, Clock::now());
}

size_t PellModelPort::request_count() const
{
    return model_.requests().size();
}

pellsim::Request PellModelPort::request(size_t index) const
{
    return model_.requests()[index];
}

std::vector<uint8_t> PellModelPort::flash() const
{
    return model_.flash();
}

bool PellModelPort::verified() const
{
    return model_.verified();
}

bool PellModelPort::done_received() const
{
    return model_.done_received();
}

} // namespace hidbus
