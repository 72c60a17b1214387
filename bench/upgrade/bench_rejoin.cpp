// How soon an upgrade notices its device back from a reboot, on the kernel's path: the product's
// command line upgrades an emulated Pell x2 (umockdev hidraw nodes, udev events, the real
// hidapi) again and again; for every reboot the benchmark takes the time from the node's
// arrival (the add event) to the next request the device receives. The device stays away
// 2.6 s, longer than the program's own 2 s pause after a reset, so the program is already
// waiting when the device comes back. The span includes the open's drain of pending input
// (two reads that wait 100 ms each).
// Usage: bench_rejoin [reboots]   (default 100; two per upgrade)
#include "bench_common.h"
#include "harness/child_process.h"
#include "harness/emulated_bus.h"
#include "harness/pell_model_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int reboot_delay_ms = 2600;
constexpr size_t image_pages = 6;


double ms_between(hidbus::TimePoint from, hidbus::TimePoint to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// For every arrival after the first: the time until the next request the device received.
std::vector<double> rejoin_spans(const hidbus::EmulatedDevice &device)
{
    const auto presence = device.presence_log();
    const auto requests = device.requests();
    std::vector<double> spans;
    for (size_t i = 1; i < presence.size(); ++i) {
        if (!presence[i].on_bus)
            continue;
        const auto next = std::find_if(requests.begin(), requests.end(),
                                       [&](const auto &seen) { return seen.at >= presence[i].at; });
        if (next != requests.end())
            spans.push_back(ms_between(presence[i].at, next->at));
    }
    return spans;
}

} // namespace

int main(int argc, char **argv)
{
    const int reboots = argc > 1 ? atoi(argv[1]) : 100;
    const std::string image = write_bench_image("rejoin", image_pages * 128, "2.0.0");
    hidbus::EmulatedBus bus;
    bus.keep_real_reboot_pauses(); // the product's own timing, as a user meets it
    auto port = std::make_unique<hidbus::PellModelPort>("PX2-0001", pellsim::Mode::Application);
    port->model().set_reboot_delay_ms(reboot_delay_ms);
    hidbus::EmulatedDevice &device = bus.add(std::move(port));
    int status = 0;
    for (int upgrades = 0; upgrades * 2 < reboots; ++upgrades) {
        const hidbus::ChildRun run = hidbus::run_child(
            {PELL_UPGRADE_CLI, "upgrade", image, "--quiet"}, bus.child_environment(),
            std::chrono::seconds(60));
        if (!run.status.exited || run.status.code != 0) {
            fprintf(stderr, "upgrade %d: %s\n%s", upgrades + 1,
                    hidbus::describe(run.status).c_str(), run.err.c_str());
            status = 1;
            break;
        }
    }
    remove(image.c_str());
    std::vector<double> spans = rejoin_spans(device);
    if (spans.empty())
        return 1;
    std::sort(spans.begin(), spans.end());
    printf("%zu reboots of %d ms: add event to the next request: median %.1f ms, worst %.1f ms\n",
           spans.size(), reboot_delay_ms, spans[spans.size() / 2], spans.back());
    return status;
}
