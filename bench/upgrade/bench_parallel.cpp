// Several upgrades at once: N simulated devices on the USB full-speed model (one report per
// millisecond each way), each upgraded from its application with a 56 KiB image on its own
// thread. For N = 1, 2, 4 and 8 it prints the wall time against N = 1 (1.00 means the upgrades
// do not slow each other down) and the process's CPU time against the wall time.
// Usage: bench_parallel [largest N]   (default 8)
#include "sim/pellsim.h"
#include "support/console.h"
#include "support/log.h"
#include "upgrade/upgrade.h"

#include "bench_common.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const uint32_t IMAGE_SIZE = BENCH_IMAGE_SIZE;


// One upgrade of `device` on the calling thread, its trace thrown away.
void upgrade(const pellsim::Device *device, const std::string &path, int *result)
{
    FILE *trace = fopen("/dev/null", "w");
    console_scope scope(trace);
    dev_identity who{};
    snprintf(who.location, sizeof who.location, "%s", device->location().c_str());
    upgrade_job job;
    upgrade_job_init(&job, nullptr, nullptr);
    job.console = trace;
    *result = upgrade_run(&job, usb_init_identity(&who), path.c_str());
    fclose(trace);
}

struct Run {
    double wall;
    double cpu;     // the whole process's
    double sim_cpu; // of it, inside the simulated devices (their models and USB timing)
    int failed;
};

Run run_parallel(int count, const std::string &path)
{
    pellsim::reset();
    pellsim::first_device().set_usb_full_speed(true);
    std::vector<pellsim::Device *> devices = {&pellsim::first_device()};
    for (int i = 1; i < count; ++i)
        devices.push_back(
            &pellsim::add_device("1-" + std::to_string(i + 1), "PX2-B" + std::to_string(i)));
    for (pellsim::Device *device : devices)
        device->set_usb_full_speed(true);

    std::vector<int> results(size_t(count), -1);
    const double wall_start = seconds(CLOCK_MONOTONIC);
    const double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double sim_cpu_start = pellsim::cpu_seconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(upgrade, devices[size_t(i)], std::cref(path), &results[size_t(i)]);
    for (std::thread &thread : threads)
        thread.join();
    Run run{seconds(CLOCK_MONOTONIC) - wall_start, seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start,
            pellsim::cpu_seconds() - sim_cpu_start, 0};
    for (int result : results)
        run.failed += result != 0;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    const int largest = argc > 1 ? atoi(argv[1]) : 8;
    set_loglevel(0);
    const std::string path = write_bench_image("parallel", IMAGE_SIZE);
    printf("%d KiB image per device, USB full-speed model, one thread per device\n",
           IMAGE_SIZE / 1024);
    printf("CPU / wall: the whole process; upgrader: the same without the time spent inside the "
           "simulated devices\n");
    printf("%3s  %8s  %18s  %10s  %10s\n", "N", "wall s", "wall(N) / wall(1)", "CPU / wall",
           "upgrader");
    double wall_one = 0;
    int status = 0;
    for (int count = 1; count <= largest; count *= 2) {
        const Run run = run_parallel(count, path);
        if (count == 1)
            wall_one = run.wall;
        printf("%3d  %8.2f  %18.3f  %9.1f%%  %9.2f%%%s\n", count, run.wall, run.wall / wall_one,
               100.0 * run.cpu / run.wall, 100.0 * (run.cpu - run.sim_cpu) / run.wall,
               run.failed ? "  (some upgrades FAILED)" : "");
        status |= run.failed != 0;
    }
    remove(path.c_str());
    return status;
}
