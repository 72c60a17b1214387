// A thin adapter: each call maps onto the simulator's own model functions.
#include "harness/sim_model_port.h"

#include "sim/sim_state.h"

#include <cstdio>
#include <cstdlib>

namespace hidbus
{

namespace
{

namespace sim = pellsim::detail;

// Copies up to the terminating zero; a null pointer gives an empty string. The cast keeps one byte
// per character, which is why it suits ASCII only.
std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text && *text; ++text)
        out.push_back(static_cast<char>(*text)); // the device's strings are ASCII
    return out;
}

class SimPort final : public ModelPort
{
  public:
    SimPort()
    {
        // A second port would drive the same global device as the first and mix up their handles
        // and reports, so the process stops at once, in release builds too.
        if (in_use()) {
            std::fprintf(stderr, "simulated_pell: the simulator holds one device only\n");
            std::abort();
        }
        in_use() = true;
    }
    // Clears the flag so that another port can follow this one; the simulator's state itself is
    // not reset here.
    ~SimPort() override { in_use() = false; }

    Presence presence() override
    {
        // Has to come before the state is read, so that the presence reported is the one after the
        // simulator has caught up.
        sim::advance();
        const sim::State &s = sim::state();
        Presence p;
        p.on_bus = s.attached;
        p.mode = s.mode;
        p.stay = s.session;
        if (s.rebooting)
            p.returns_at = s.reboot_at;
        return p;
    }

    UsbIdentity identity(pellsim::Mode mode) const override
    {
        const sim::Identity &id = sim::identity(mode);
        return UsbIdentity{0x20A0,          id.pid, id.release, narrow(id.manufacturer),
                           narrow(id.product), narrow(id.serial)};
    }

    bool accept_output(const uint8_t *report, TimePoint at) override
    {
        return sim::on_output_report(report, at);
    }

    std::optional<TimePoint> input_ready_at() const override
    {
        const auto &input = sim::state().input;
        if (input.empty())
            return std::nullopt;
        // The front entry alone decides, as take_input() hands reports over strictly in queue
        // order.
        return input.front().available_at;
    }

    bool take_input(TimePoint by, InputReport &out) override
    {
        const auto &input = sim::state().input;
        // A report available at 5 ms is refused for `by` = 3 ms and stays queued; at exactly 5 ms
        // it is taken.
        if (input.empty() || input.front().available_at > by)
            return false;
        // Taken by value, since the entry leaves the queue with this call.
        const sim::InputReport report = sim::pop_input();
        out.bytes = report.bytes;
        out.length = static_cast<size_t>(report.delivered);
        return true;
    }

    uint64_t host_opened() override
    {
        sim::on_open();
        // Read after on_open(), so the token names the session as it stands once the open is done.
        return sim::state().session;
    }

    void host_closed(uint64_t token) override
    {
        // The simulator tells handles of earlier stays apart by the session they were opened in.
        const hid_device_ handle{false, token, L""};
        // The handle is built for this call alone and carries just the token, so on_close() must
        // not keep the pointer.
        sim::on_close(&handle);
    }

    void unplug() override { pellsim::unplug(); }
    void plug(pellsim::Mode mode) override { pellsim::plug(mode); }

    size_t request_count() const override { return sim::state().requests.size(); }
    pellsim::Request request(size_t index) const override { return sim::state().requests[index]; }
    std::vector<uint8_t> flash() const override { return pellsim::flash(); }
    bool verified() const override { return pellsim::verified(); }
    bool done_received() const override { return pellsim::done_received(); }

  private:
    // One flag for the whole process, shared by the constructor and destructor of each port. It
    // has no lock, so ports must not be created or destroyed on two threads at once.
    static bool &in_use()
    {
        static bool flag = false;
        return flag;
    }
};

} // namespace

std::unique_ptr<ModelPort> simulated_pell()
{
    return std::make_unique<SimPort>();
}

} // namespace hidbus
