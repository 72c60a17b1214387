// A simulated Pell x2 behind a ModelPort: the simulator's own model of one device (its firmware
// and its end of the link), one object per emulated device, so that devices on one bus share
// nothing but the bus. The port only translates: the model's presence, reports and close
// notices, with the time read from the clock here since the model never reads one.
#pragma once

#include "harness/model_port.h"
#include "sim/device_model.h"

#include <string>

namespace hidbus
{

class PellModelPort final : public ModelPort
{
  public:
    // A Pell x2 with serial number `serial` (both modes show it) that is on the bus in `mode`.
    explicit PellModelPort(std::string serial = "PX2-0001",
                           pellsim::Mode mode = pellsim::Mode::Application);

    // The model, to set up (reboot delay, version, faults) before the port goes on a bus; from
    // then on the bus's lock guards it.
    pellsim::DeviceModel &model() { return model_; }
    // The manufacturer and product texts it tells over USB in both modes (before the bus).
    void set_strings(std::string manufacturer, std::string product);
    // From its `count`-th request on, the device answers nothing until release_replies(): the
    // program waits for the answer while a test acts at that moment (before the bus).
    void hold_replies_from(size_t count) { hold_from_ = count; }

    Presence presence() override;
    UsbIdentity identity(pellsim::Mode mode) const override;
    bool accept_output(const uint8_t *report, TimePoint at) override;
    std::optional<TimePoint> input_ready_at() const override;
    bool take_input(TimePoint by, InputReport &out) override;
    void release_replies() override { hold_from_ = 0; }
    uint64_t host_opened() override;
    void host_closed(uint64_t token) override;
    void unplug() override;
    void plug(pellsim::Mode mode) override;
    size_t request_count() const override;
    pellsim::Request request(size_t index) const override;
    std::vector<uint8_t> flash() const override;
    bool verified() const override;
    bool done_received() const override;

  private:
    bool holding() const { return hold_from_ && model_.requests().size() >= hold_from_; }

    size_t hold_from_ = 0; // 0: no hold
    std::string serial_;
    std::string manufacturer_ = "Vanto";
    std::string product_ = "Pell x2";
    pellsim::DeviceModel model_;
};

} // namespace hidbus
