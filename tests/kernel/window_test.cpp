// The window's product executable, linked with the real hidapi, with an emulated Pell x2 in
// application mode: it finds the device, asks its version, keeps it alive with a mem query every
// 300 ms, lets go when the cable is pulled and finds it again when it is back.
#include "bus_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using hidbus::ChildProcess;
using hidbus::EmulatedBus;
using hidbus::EmulatedDevice;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

constexpr size_t kKeepAlives = 8;
constexpr auto kKeepAlivePeriodMs = 300;

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class WindowOverKernel : public ::testing::Test
{
  protected:
    // Starts the window offscreen; its standard output is a terminal, as for a user.
    void start_window(const EmulatedBus &bus)
    {
        ASSERT_TRUE(window_.start({PELL_UPGRADER_WINDOW},
                                  child_env(bus, {"QT_QPA_PLATFORM=offscreen"}),
                                  ChildProcess::Output::Terminal))
            << window_.error();
    }

    // Declared last: ends the window before the bus goes.
    ChildProcess window_;
};

TEST_F(WindowOverKernel, FindsTheDeviceKeepsItAliveAndLetsGoWhenUnplugged)
{
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell());
    start_window(bus);

    ASSERT_TRUE(window_.wait_for_output("Pell found", 20s)) << window_.out() << window_.err();
    ASSERT_TRUE(device.wait_for_requests(1 + kKeepAlives, 20s)) << window_.err();
    const std::string out = window_.out();
    for (const char *line : {"Device Used", "  type: 20a0 0008", "  path: /dev/hidraw0",
                             "  serial_number: PX2-0001", "  Manufacturer: Vanto",
                             "  Product:      Pell x2", "  Release:      100",
                             "  Interface:    0", "  Usage Page:   65280", "  Usage:        1"})
        EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;

    const std::vector<hidbus::SeenRequest> seen = device.requests();
    std::vector<RequestKind> expected(seen.size(), RequestKind::Mem);
    expected[0] = RequestKind::Version;
    EXPECT_EQ(kinds(seen), expected);
    // A timer that fires late catches up with short gaps (on a loaded machine even two ticks
    // at once), so the rate is judged on average.
    const long long span = ms_between(seen[1].at, seen.back().at);
    const double mean_gap = static_cast<double>(span) / static_cast<double>(seen.size() - 2);
    EXPECT_NEAR(mean_gap, kKeepAlivePeriodMs, 60) << "mean keep-alive gap";

    // Pulled between two keep-alives: the next one is written to a handle of a departed device.
    std::this_thread::sleep_for(std::chrono::milliseconds(kKeepAlivePeriodMs / 2));
    device.unplug();
    const size_t after_unplug = device.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kKeepAlivePeriodMs));
    EXPECT_EQ(device.requests().size(), after_unplug) << "the model heard from a pulled device";

    // Back on the bus, the window finds it again and asks its version anew.
    device.plug(Mode::Application);
    ASSERT_TRUE(device.wait_for_requests(after_unplug + 2, 20s)) << window_.err();
    EXPECT_EQ(device.requests()[after_unplug].request.kind, RequestKind::Version);
    EXPECT_EQ(occurrences(window_.out(), "Pell found\n"), 2u);

    // Still running: it survived the pull.
    const hidbus::ExitStatus status = window_.stop(SIGTERM, 10s);
    EXPECT_EQ(status.signal, SIGTERM) << hidbus::describe(status) << "\n" << window_.err();
    EXPECT_EQ(bus.error(), "");
}

} // namespace
