// The command line's own CPU while it upgrades many devices at once: one
// `pell-x2-upgrade upgrade FILE --all` child upgrades N emulated Pell x2 on the kernel's path
// (umockdev hidraw nodes, udev events, the real hidapi), each on the USB full-speed model, with a
// 56 KiB image. The devices live in this process, so the child's CPU time is the program's own
// work, not the simulated devices'. It runs N = 1 first, then N, and prints both wall times,
// their ratio, the child's CPU time over its wall time at each N and this process's own for
// context. The child's time includes umockdev's preload library, which carries each of its
// reads and writes on a node over a socket to this process and rewrites each path it opens
// below /sys and /dev: on a real kernel the same work costs the program less.
// Usage: bench_line [N] [terminal]   (default 16; with `terminal` the child writes to a pty and
// redraws its live block of progress lines, else to a pipe, a line per stage change)
// With PELL_BENCH_LINE_PERF=FILE set, `perf record --call-graph=dwarf -p` follows the child of
// the N run and writes FILE; that run's figures then include what the profiler's sampling costs.
#include "harness/child_process.h"
#include "harness/emulated_bus.h"
#include "harness/pell_model_port.h"

#include "bench_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr std::chrono::seconds kUpgradeTime{600};


struct Usage {
    double cpu = 0;      // user + system, seconds
    double switches = 0; // voluntary context switches: the times a thread went to sleep
};

Usage usage_of(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return {double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            double(usage.ru_nvcsw)};
}

struct Run {
    double wall = 0;           // the child's, from its start to its reaping
    double child_cpu = 0;      // user + system
    double child_switches = 0; // the child's voluntary context switches
    double bench_cpu = 0;      // this process over the same span: the bus and the devices
    bool ok = false;
};

// Waits (up to 10 s) until process `pid` runs `threads` threads: perf's sampling with stack
// copies follows only the threads that exist when it attaches, and --all starts one thread per
// device at once.
void await_threads(pid_t pid, int threads)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int tries = 0; tries < 1000; ++tries) {
        int seen = 0;
        if (DIR *dir = opendir(tasks.c_str())) {
            while (const dirent *entry = readdir(dir))
                seen += entry->d_name[0] != '.';
            closedir(dir);
        }
        if (seen >= threads)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Where the i-th device sits: ports 1 to 7 of hubs on ports 1, 2, ... of the root hub.
hidbus::UsbLocation location(int i)
{
    return {1, {1 + i / 7, 1 + i % 7}};
}

Run run_line(int count, const std::string &image, hidbus::ChildProcess::Output output,
             const char *perf_file)
{
    hidbus::EmulatedBus bus;
    bus.keep_real_reboot_pauses(); // the product's own timing, as a user meets it
    std::vector<hidbus::EmulatedDevice *> devices;
    for (int i = 0; i < count; ++i) {
        char serial[16];
        snprintf(serial, sizeof serial, "PX2-B%03d", i);
        auto port = std::make_unique<hidbus::PellModelPort>(serial, pellsim::Mode::Application);
        port->model().set_usb_full_speed(true, 0);
        devices.push_back(&bus.add(std::move(port), location(i)));
    }
    Run run;
    if (!bus.error().empty()) {
        fprintf(stderr, "the emulated bus: %s\n", bus.error().c_str());
        return run;
    }

    // RUSAGE_CHILDREN grows when a child is reaped: by this child alone between the two reads,
    // as the profiler is reaped only after the second.
    const Usage children_before = usage_of(RUSAGE_CHILDREN);
    const Usage self_before = usage_of(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    hidbus::ChildProcess child;
    child.set_terminal_size(100, 40);
    if (!child.start({PELL_UPGRADE_CLI, "upgrade", image, "--all"}, bus.child_environment(),
                     output)) {
        fprintf(stderr, "cannot start the command line: %s\n", child.error().c_str());
        return run;
    }
    hidbus::ChildProcess perf;
    if (perf_file)
        await_threads(child.pid(), count + 1);
    if (perf_file && !perf.start({"/usr/bin/perf", "record", "--call-graph=dwarf", "-m", "2048",
                                  "-q", "-o", perf_file, "-p", std::to_string(child.pid())},
                                 {}))
        fprintf(stderr, "cannot start perf: %s\n", perf.error().c_str());
    const hidbus::ExitStatus status = child.finish(kUpgradeTime);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage children_after = usage_of(RUSAGE_CHILDREN);
    run.child_cpu = children_after.cpu - children_before.cpu;
    run.child_switches = children_after.switches - children_before.switches;
    run.bench_cpu = usage_of(RUSAGE_SELF).cpu - self_before.cpu;
    if (perf_file)
        perf.finish(std::chrono::seconds(60));

    run.ok = status.exited && status.code == 0;
    size_t verified = 0;
    for (const hidbus::EmulatedDevice *device : devices)
        verified += device->verified() && device->done_received();
    if (!run.ok || verified != devices.size()) {
        fprintf(stderr, "N=%d: %s, %zu of %d devices upgraded\n%s", count,
                hidbus::describe(status).c_str(), verified, count, child.err().c_str());
        run.ok = false;
    }
    return run;
}

double percent(double part, double whole)
{
    return whole > 0 ? 100.0 * part / whole : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int largest = argc > 1 ? std::max(1, atoi(argv[1])) : 16;
    const bool terminal = argc > 2 && std::string(argv[2]) == "terminal";
    const auto output =
        terminal ? hidbus::ChildProcess::Output::Terminal : hidbus::ChildProcess::Output::Pipe;
    const char *perf_file = getenv("PELL_BENCH_LINE_PERF");
    const std::string image = write_bench_image("line", BENCH_IMAGE_SIZE, "2.0.0");
    printf("pell-x2-upgrade upgrade FILE --all on the emulated hidraw bus: %u KiB image per "
           "device, USB full-speed model, output to a %s\n",
           BENCH_IMAGE_SIZE / 1024, terminal ? "terminal" : "pipe");
    printf("CPU share = the child's user+system CPU time (RUSAGE_CHILDREN once it is reaped) / "
           "its wall time from start to exit, in %% of one core, umockdev's preload library in "
           "the child included; the devices run in this process (bench CPU/wall)\n");
    printf("%3s  %8s  %17s  %11s  %14s  %14s  %15s\n", "N", "wall s", "wall(N) / wall(1)",
           "child CPU s", "child CPU/wall", "bench CPU/wall", "child sleeps/s");
    int status = 0;
    double wall_one = 0;
    const std::vector<int> counts =
        largest == 1 ? std::vector<int>{1} : std::vector<int>{1, largest};
    for (int count : counts) {
        const Run run = run_line(count, image, output, count == largest ? perf_file : nullptr);
        if (count == 1)
            wall_one = run.wall;
        printf("%3d  %8.2f  %17.3f  %11.3f  %13.3f%%  %13.1f%%  %15.0f%s\n", count, run.wall,
               wall_one > 0 ? run.wall / wall_one : 0.0, run.child_cpu,
               percent(run.child_cpu, run.wall), percent(run.bench_cpu, run.wall),
               run.wall > 0 ? run.child_switches / run.wall : 0.0, run.ok ? "" : "  (FAILED)");
        fflush(stdout);
        status |= run.ok ? 0 : 1;
    }
    remove(image.c_str());
    return status;
}
