// pell-x2-upgrade over a simulated bus whose ports keep getting devices plugged in: the station
// as a child process, for a test that kills it in the middle of its work. Arguments: the
// program's own (station FILE ...).
#include "cli.h"
#include "common/short_pause_clock.h"
#include "sim/pellsim.h"
#include "support/clock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kPorts = 8;

// Plugs a new device in at `device`'s port every few seconds, for as long as the process lives.
void keep_plugging(pellsim::Device *device, int port)
{
    for (int round = 0;; ++round) {
        device->set_serial("KILL-" + std::to_string(port) + "-" + std::to_string(round));
        device->set_app_version("1.0.0");
        device->plug(pellsim::Mode::Application);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 + 150 * port));
        device->unplug();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int main(int argc, char **argv)
{
    static short_pause_clock clock;
    clock_set_default(&clock);
    pellsim::reset();
    pellsim::set_fast_reads(true);
    std::vector<pellsim::Device *> devices{&pellsim::first_device()};
    for (int i = 2; i <= kPorts; ++i)
        devices.push_back(&pellsim::add_device("1-" + std::to_string(i), ""));
    for (pellsim::Device *device : devices)
        device->unplug();
    for (int i = 0; i < kPorts; ++i)
        std::thread(keep_plugging, devices[size_t(i)], i + 1).detach();
    const cli_io io = {stdout, stderr, false};
    return cli_main(argc, argv, io);
}
