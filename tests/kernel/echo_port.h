// A second device for the tests that put two on the bus (the simulator holds only one): an
// application with a serial of its own that logs every output report as a request and sends it
// straight back as an input report.
#pragma once

#include "harness/model_port.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Each output report is stored twice: in received_, the log that request() reads, and in pending_,
// the queue that take_input() drains oldest first. The port has no lock of its own, so callers
// must serialise their calls.
class EchoPort final : public hidbus::ModelPort
{
  public:
    explicit EchoPort(std::string serial) : serial_(std::move(serial)) {}

    hidbus::Presence presence() override
    {
        hidbus::Presence p;
        p.on_bus = on_bus_;
        p.stay = stay_;
        return p;
    }
    hidbus::UsbIdentity identity(pellsim::Mode) const override
    {
        return hidbus::UsbIdentity{0x20A0, 0x0008, 0x0100, "Vanto", "Pell x2", serial_};
    }

    bool accept_output(const uint8_t *report, hidbus::TimePoint at) override
    {
        // The report is not parsed: whatever it holds, it is logged as Application and Unknown,
        // with all kReportSize bytes kept.
        pellsim::Request request{pellsim::Mode::Application, pellsim::RequestKind::Unknown,
                                 std::vector<uint8_t>(report, report + hidbus::kReportSize)};
        received_.push_back(request);
        hidbus::InputReport echo;
        std::copy_n(report, hidbus::kReportSize, echo.bytes.begin());
        pending_.push_back({echo, at});
        return true;
    }
    std::optional<hidbus::TimePoint> input_ready_at() const override
    {
        if (pending_.empty())
            return std::nullopt;
        return pending_.front().second;
    }
    bool take_input(hidbus::TimePoint by, hidbus::InputReport &out) override
    {
        // An echo is due from the moment its request arrived: one queued at time 10 stays for `by`
        // 9 and is handed out for `by` 10.
        if (pending_.empty() || pending_.front().second > by)
            return false;
        out = pending_.front().first;
        pending_.pop_front();
        return true;
    }

    uint64_t host_opened() override { return stay_; }
    void host_closed(uint64_t) override {}
    void unplug() override { leave(false); }
    void plug(pellsim::Mode) override { leave(true); }

    size_t request_count() const override { return received_.size(); }
    pellsim::Request request(size_t index) const override { return received_[index]; }
    std::vector<uint8_t> flash() const override { return {}; }
    bool verified() const override { return false; }
    bool done_received() const override { return false; }

  private:
    // Both directions start a new stay, so unplug and plug take stay_ from 1 to 2 to 3, and the
    // bus sees a changed number and rebuilds the node. Unread echoes are dropped, but received_
    // must stay: the bus copies new requests by index and ignores a log that has shrunk.
    void leave(bool back)
    {
        ++stay_;
        on_bus_ = back;
        pending_.clear();
    }

    std::string serial_;
    bool on_bus_ = true;
    uint64_t stay_ = 1;
    std::vector<pellsim::Request> received_;
    std::deque<std::pair<hidbus::InputReport, hidbus::TimePoint>> pending_;
};
