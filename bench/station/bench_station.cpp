// The station on the simulated bus with the USB full-speed model (one report per millisecond
// each way) and a 56 KiB image. It prints:
// - the time of one upgrade at one port, and the bound it sets on devices per hour at 16 ports
//   (16 x 3600 / that time);
// - devices per hour at 16 ports that get a new device as soon as the last one is done, and
//   that figure divided by the bound;
// - CPU time over wall time while the station waits with nothing plugged in, and under load:
//   in all (the upgrades and the simulated devices' work included; bench_parallel 16 gives the
//   same upgrades without the station) and the station's own loop thread;
// - peak resident memory before and after the plug-ins, past a warm-up of four rounds.
// Usage: bench_station [plug-ins at 16 ports] [history file]   (default 1000, no history); with
// a history file every job's row goes into it, as the product's station does.
#include "station.h"
#include "station_screen.h"

#include "sim/pellsim.h"
#include "support/log.h"

#include <malloc.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kPorts = 16;
constexpr uint32_t kImageSize = 56 * 1024;

double seconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

image_info bench_image()
{
    image_info image;
    image.bytes.resize(kImageSize);
    for (size_t i = 0; i < image.bytes.size(); ++i)
        image.bytes[i] = uint8_t(i * 13 + 7);
    image.size = image.bytes.size();
    image.sha256 = "bench";
    return image;
}

// Counts finished devices and wakes the port drivers; shows nothing.
class CountingView final : public station_view
{
  public:
    void on_started(const station_port &) override {}
    void on_stage(const station_port &) override {}
    void on_finished(const station_port &, const station_record &record) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        failed_ += record.outcome != STATION_UPGRADED;
        last_seconds_ = record.seconds;
        done_.insert(record.serial);
        changed_.notify_all();
    }
    void on_log_error(const std::string &reason) override
    {
        fprintf(stderr, "log: %s\n", reason.c_str());
    }
    void on_log_back() override {}
    void on_stopping(int) override {}
    void on_refresh(const std::vector<const station_port *> &, const station_totals &) override {}
    bool wants_ticks() const override { return false; }

    // Waits until the device `serial` finished, and forgets it.
    void wait_for(const std::string &serial)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_.count(serial) > 0; });
        done_.erase(serial);
    }
    long finished()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    long failed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    double last_seconds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_seconds_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long finished_ = 0;      // guarded by mutex_
    long failed_ = 0;        // guarded by mutex_
    double last_seconds_ = 0; // guarded by mutex_
    std::set<std::string> done_; // finished, not yet taken by their driver; guarded by mutex_
};

// The station on its own thread; stopped through its pipe when the object goes.
class BenchStation
{
  public:
    BenchStation(const station_config &config, station_view *view)
    {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0)
            exit(1);
        thread_ = std::thread([this, config, view] {
            cpu_clock_ok_ = pthread_getcpuclockid(pthread_self(), &cpu_clock_) == 0;
            std::string reason;
            if (!station_run(config, view, stop_[0], &totals_, &reason)) {
                fprintf(stderr, "%s\n", reason.c_str());
                exit(1);
            }
        });
    }
    ~BenchStation()
    {
        const char byte = 1;
        if (write(stop_[1], &byte, 1) == 1)
            thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    // CPU seconds of the station's own thread (its loop: events, listings, log, display).
    double loop_cpu() const { return cpu_clock_ok_ ? seconds(cpu_clock_) : 0; }

  private:
    int stop_[2] = {-1, -1};
    station_totals totals_;
    clockid_t cpu_clock_{};
    std::atomic<bool> cpu_clock_ok_{false};
    std::thread thread_;
};

std::vector<pellsim::Device *> ports_on_full_speed()
{
    pellsim::reset();
    pellsim::first_device().set_usb_full_speed(true);
    std::vector<pellsim::Device *> devices{&pellsim::first_device()};
    for (int i = 2; i <= kPorts; ++i)
        devices.push_back(&pellsim::add_device("1-" + std::to_string(i), ""));
    for (pellsim::Device *device : devices) {
        device->set_usb_full_speed(true);
        device->unplug();
    }
    return devices;
}

// Plugs a new device in at the port whenever the last one is done, until `total` plug-ins
// were made at all ports together.
void keep_port_busy(pellsim::Device *device, int port, std::atomic<long> *next, long total,
                    CountingView *view)
{
    for (long n = (*next)++; n < total; n = (*next)++) {
        const std::string serial = "B" + std::to_string(port) + "-" + std::to_string(n);
        device->clear_requests();
        device->clear_written_reports();
        device->set_serial(serial);
        device->set_app_version("1.0.0");
        device->plug(pellsim::Mode::Application);
        view->wait_for(serial);
        device->unplug();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A station runs for days with a thread per device (each joined when its job ends). glibc
    // gives new threads arenas of their own, whose leftover fragments add up; one shared arena
    // keeps memory flat, and the jobs allocate too little to contend for it.
    mallopt(M_ARENA_MAX, 1);
    const long plugins = argc > 1 ? atol(argv[1]) : 1000;
    set_loglevel(0);
    const image_info image = bench_image();
    FILE *trace = fopen("/dev/null", "w");
    const std::string log_path = "/tmp/pell_bench_station_" + std::to_string(getpid()) + ".log";
    station_log log;
    std::string reason;
    if (!log.open(log_path, &reason)) {
        fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }
    station_config config;
    config.image = &image;
    config.trace = trace;
    config.log = &log;
    history_writer history(argc > 2 ? argv[2] : "", "pell-x2-upgrade station");
    if (argc > 2)
        config.history = &history;
    std::vector<pellsim::Device *> ports = ports_on_full_speed();
    CountingView view;
    BenchStation station(config, &view);
    printf("%u KiB image, USB full-speed model, %d ports, log with fsync, history %s\n",
           kImageSize / 1024, kPorts, argc > 2 ? "on" : "off");

    // Waiting: nothing plugged in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    printf("CPU while waiting:            %.4f %% of a core (10 s)\n",
           100.0 * (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) / (seconds(CLOCK_MONOTONIC) - wall));

    // One upgrade alone sets the bound: the mean of three.
    std::atomic<long> next{0};
    double one = 0;
    for (int i = 0; i < 3; ++i) {
        next = 0;
        keep_port_busy(ports[0], 1, &next, 1, &view);
        one += view.last_seconds() / 3;
    }
    const double bound = kPorts * 3600.0 / one;
    printf("one upgrade (mean of 3):      %.2f s -> bound %.0f devices per hour at %d ports\n",
           one, bound, kPorts);

    // Warm-up: every port four times, so that the memory peak holds the threads' stacks and the
    // allocator's arenas.
    next = 0;
    std::vector<std::thread> drivers;
    for (int p = 0; p < kPorts; ++p)
        drivers.emplace_back(keep_port_busy, ports[size_t(p)], p + 1, &next, long(4 * kPorts),
                             &view);
    for (std::thread &driver : drivers)
        driver.join();
    drivers.clear();
    const long rss_before = peak_rss_kib();

    next = 0;
    const long finished_before = view.finished();
    wall = seconds(CLOCK_MONOTONIC);
    cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double loop_cpu = station.loop_cpu();
    for (int p = 0; p < kPorts; ++p)
        drivers.emplace_back(keep_port_busy, ports[size_t(p)], p + 1, &next, plugins, &view);
    for (std::thread &driver : drivers)
        driver.join();
    const double spent = seconds(CLOCK_MONOTONIC) - wall;
    const double per_hour = double(view.finished() - finished_before) * 3600.0 / spent;
    printf("%ld plug-ins:                 %.1f s, %.0f devices per hour, %ld failed\n", plugins,
           spent, per_hour, view.failed());
    printf("devices per hour / bound:     %.3f\n", per_hour / bound);
    // Compare the first figure with bench_parallel 16: the same upgrades at once, no station.
    printf("CPU under load:               %.2f %% of a core in all (the upgrades and the simulated "
           "devices included); the station's loop %.3f %%\n",
           100.0 * (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) / spent,
           100.0 * (station.loop_cpu() - loop_cpu) / spent);
    const long rss_after = peak_rss_kib();
    printf("peak RSS:                     %ld KiB after the warm-up, %ld KiB after; growth %ld "
           "KiB\n",
           rss_before, rss_after, rss_after - rss_before);
    remove(log_path.c_str());
    fclose(trace);
    return view.failed() ? 1 : 0;
}
