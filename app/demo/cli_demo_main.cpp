// Demo only: pell-x2-upgrade over simulated Pell x2 devices that move their reports at USB full
// speed (one 64-byte report per millisecond each way) and take a flash time for every page, so
// every command runs at a real device's pace. Set by the environment, so that the program's own
// options stay those of the product:
//   PELL_DEMO_DEVICES=N      N devices, at 1-1 ... 1-N with serials PX2-0001 ... (default 1)
//   PELL_DEMO_FAIL=K:STEP    device K fails at STEP: reboot, write, verify or done
//   PELL_DEMO_ARRIVE_S=S     the devices are plugged in one by one, S seconds apart, as a
//                            station or upgrade --wait sees them
// Linked into the demo only, never into the product.
#include "cli.h"
#include "cli_signals.h"
#include "cli_streams.h"
#include "sim/pellsim.h"

#include <malloc.h>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Programming one 128-byte page of the device's flash.
constexpr uint32_t page_write_us = 2000;
constexpr int most_devices = 64;

int number_from_env(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

std::string location_of(int index)
{
    return "1-" + std::to_string(index + 1);
}

std::string serial_of(int index)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "PX2-%04d", index + 1);
    return serial;
}

std::vector<pellsim::Device *> put_devices_on_the_bus(int count)
{
    std::vector<pellsim::Device *> devices = {&pellsim::first_device()};
    for (int i = 1; i < count; ++i)
        devices.push_back(&pellsim::add_device(location_of(i), serial_of(i)));
    for (pellsim::Device *device : devices)
        device->set_usb_full_speed(true, page_write_us);
    return devices;
}

// The request that fails for each step a user may choose, and which of its kind.
bool inject_failure(pellsim::Device *device, const std::string &step)
{
    using pellsim::RequestKind;
    const struct {
        const char *step;
        RequestKind kind;
        int occurrence;
    } faults[] = {{"reboot", RequestKind::Reset, 1},
                  {"write", RequestKind::FlashWrite, 3},
                  {"verify", RequestKind::Verify, 1},
                  {"done", RequestKind::Done, 1}};
    for (const auto &fault : faults)
        if (step == fault.step) {
            device->inject(pellsim::Fault::NegativeStatus, fault.kind, fault.occurrence);
            return true;
        }
    return false;
}

// PELL_DEMO_FAIL=K:STEP; false (with a message) when it names no device or step.
bool choose_failure(const std::vector<pellsim::Device *> &devices)
{
    const char *value = std::getenv("PELL_DEMO_FAIL");
    if (!value || !*value)
        return true;
    const char *colon = std::strchr(value, ':');
    const int index = std::atoi(value) - 1;
    if (colon && index >= 0 && index < int(devices.size()) &&
        inject_failure(devices[size_t(index)], colon + 1))
        return true;
    std::fprintf(stderr, "PELL_DEMO_FAIL takes DEVICE:STEP, STEP one of reboot, write, verify, "
                         "done (such as 2:verify)\n");
    return false;
}

// Plugs the devices in one by one; ends early when the program does.
class arrivals
{
  public:
    arrivals(std::vector<pellsim::Device *> devices, int seconds_apart)
        : devices_(std::move(devices)), apart_(seconds_apart)
    {
        for (pellsim::Device *device : devices_)
            device->unplug();
        thread_ = std::thread([this] { plug_in_turn(); });
    }
    ~arrivals()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }
    arrivals(const arrivals &) = delete;
    arrivals &operator=(const arrivals &) = delete;

  private:
    void plug_in_turn()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (pellsim::Device *device : devices_) {
            if (woken_.wait_for(lock, std::chrono::seconds(apart_), [this] { return ending_; }))
                return;
            device->plug(pellsim::Mode::Application);
        }
    }

    std::vector<pellsim::Device *> devices_;
    int apart_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool ending_ = false; // guarded by mutex_
    std::thread thread_;
};

} // namespace

int main(int argc, char *argv[])
{
    // A station runs for days with a thread per device (each joined when its job ends). glibc
    // gives new threads arenas of their own, whose leftover fragments add up; one shared arena
    // keeps memory flat, and the jobs allocate too little to contend for it.
    mallopt(M_ARENA_MAX, 1);
    open_missing_standard_fds();
    setlocale(LC_CTYPE, "");
    cli_signals_install();
    const int count = number_from_env("PELL_DEMO_DEVICES", 1);
    if (count < 1 || count > most_devices) {
        std::fprintf(stderr, "PELL_DEMO_DEVICES takes 1 to %d\n", most_devices);
        return CLI_USAGE;
    }
    const std::vector<pellsim::Device *> devices = put_devices_on_the_bus(count);
    if (!choose_failure(devices))
        return CLI_USAGE;
    const int apart = number_from_env("PELL_DEMO_ARRIVE_S", 0);
    std::unique_ptr<arrivals> arriving;
    if (apart > 0)
        arriving = std::make_unique<arrivals>(devices, apart);
    const cli_io io = {stdout, stderr, isatty(STDOUT_FILENO) == 1};
    return cli_main(argc, argv, io);
}
