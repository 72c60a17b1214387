// A whole upgrade of a 56 KiB image on the simulated device, which moves one HID report per
// millisecond each way as USB full speed does. Prints:
//   (a) the write phase (first flash write request to the verify reply) against the time its
//       reports need at one per millisecond; 1.00 means the tool adds nothing of its own;
//   (b) the CPU time of the process against the wall time of the whole upgrade.
// Usage: bench_upgrade [page_write_us]   (flash time per page in the model, default 0)
#include "device/hid_packet.h"
#include "device/requests.h"
#include "sim/pellsim.h"
#include "upgrade/upgrade.h"

#include "bench_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const uint32_t IMAGE_SIZE = BENCH_IMAGE_SIZE;

// What the instrumented exchange observes of the write phase.
struct WritePhase {
    bool started = false;
    bool ended = false;
    double start = 0;
    double end = 0;
    size_t output_reports_before = 0;
    size_t output_reports_after = 0;
    uint64_t input_reports = 0;
    uint32_t requests = 0;
    double in_exchanges = 0; // seconds spent inside the exchanges of the phase
    double longest_exchange = 0;
    double shortest_exchange = 1e9;
};

WritePhase phase;
uint8_t flash_write_head[32];
uint32_t flash_write_head_len;
uint8_t verify_request[32];
uint32_t verify_request_len;

uint64_t reports_for_reply(uint32_t bytes)
{
    return bytes == 0 ? 1 : (bytes + HID_PAYLOAD_SIZE - 1) / HID_PAYLOAD_SIZE;
}

bool starts_with(const cmd_msg *msg, const uint8_t *prefix, uint32_t len)
{
    return msg->len >= len && memcmp(msg->buf, prefix, len) == 0;
}

int timed_send_cmd(dev_handle *handle, cmd_msg *msg, uint32_t capacity)
{
    bool is_write = starts_with(msg, flash_write_head, flash_write_head_len);
    bool is_verify = starts_with(msg, verify_request, verify_request_len);
    if (is_write && !phase.started) {
        phase.started = true;
        phase.output_reports_before = pellsim::first_device().written_reports().size();
        phase.start = seconds(CLOCK_MONOTONIC);
    }
    double before = seconds(CLOCK_MONOTONIC);
    int result = hid_send_cmd(handle, msg, capacity);
    double took = seconds(CLOCK_MONOTONIC) - before;
    if (phase.started && !phase.ended) {
        phase.requests++;
        phase.in_exchanges += took;
        phase.longest_exchange = took > phase.longest_exchange ? took : phase.longest_exchange;
        phase.shortest_exchange = took < phase.shortest_exchange ? took : phase.shortest_exchange;
        if (result >= 0)
            phase.input_reports += reports_for_reply(msg->len);
    }
    if (is_verify && phase.started && !phase.ended) {
        phase.end = seconds(CLOCK_MONOTONIC);
        phase.output_reports_after = pellsim::first_device().written_reports().size();
        phase.ended = true;
    }
    return result;
}

void ignore_progress(int, void *) {}

// The upgrade's own console trace would bury the figures.
int silence_stdout()
{
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    return saved;
}

void restore_stdout(int saved)
{
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

struct Run {
    int result = -1;
    double cpu = 0;
    double wall = 0;
};

// One whole upgrade of the attached device, console trace silenced.
Run run_upgrade(const char *path, bool instrument)
{
    Run run;
    int saved_stdout = silence_stdout();
    double wall_start = seconds(CLOCK_MONOTONIC);
    double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    dev_handle *handle = usb_init();
    if (handle) {
        if (instrument)
            handle->send_cmd = timed_send_cmd;
        run.result = firmware_upgrade(handle, path, nullptr, ignore_progress);
    }
    run.cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    run.wall = seconds(CLOCK_MONOTONIC) - wall_start;
    restore_stdout(saved_stdout);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t page_write_us = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 10)) : 0;

    // The prefix every flash write request starts with: everything before the page index.
    uint8_t scratch[32];
    memset(scratch, 0xFF, sizeof scratch);
    build_flash_write_request(scratch, sizeof scratch, 0, 0);
    memcpy(flash_write_head, scratch, 14);
    flash_write_head_len = 14;
    verify_request_len = build_verify_request(verify_request, sizeof verify_request);

    std::vector<uint8_t> image(IMAGE_SIZE);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 31 + 7);
    const char marker[] = "PELLX2-VERSION=bench";
    memcpy(image.data() + 64, marker, sizeof marker);
    std::string path = "/tmp/pell_bench_image_" + std::to_string(getpid()) + ".bin";
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || fwrite(image.data(), 1, image.size(), file) != image.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    fclose(file);

    pellsim::reset();
    pellsim::first_device().set_usb_full_speed(true, page_write_us);
    pellsim::first_device().plug(pellsim::Mode::Bootloader);

    // The measured upgrade starts in the bootloader, so its handle is ours to instrument.
    Run boot = run_upgrade(path.c_str(), true);
    bool boot_ok = boot.result == 0 && phase.ended && pellsim::first_device().flash() == image;
    // The same once more from the application, with both reboot pauses: CPU share only.
    Run app = boot_ok ? run_upgrade(path.c_str(), false) : Run{};
    remove(path.c_str());
    if (!boot_ok || app.result != 0) {
        fprintf(stderr, "upgrade failed (%d, %d)\n", boot.result, app.result);
        return 1;
    }

    uint64_t output_reports = phase.output_reports_after - phase.output_reports_before;
    uint64_t reports = output_reports + phase.input_reports;
    double write_phase = phase.end - phase.start;
    double lower_bound = double(reports) / 1000.0;

    printf("image %u bytes, start in the bootloader, page write time %u us\n", IMAGE_SIZE,
           page_write_us);
    printf("write phase: %u requests, %llu output + %llu input reports\n", phase.requests,
           (unsigned long long)output_reports, (unsigned long long)phase.input_reports);
    printf("(a) write phase %.3f s / transport lower bound %.3f s = %.4f (goal <= 1.05)\n",
           write_phase, lower_bound, write_phase / lower_bound);
    printf("    inside the exchanges %.3f s (%.2f to %.2f ms each), between them %.4f s\n",
           phase.in_exchanges, phase.shortest_exchange * 1e3, phase.longest_exchange * 1e3,
           write_phase - phase.in_exchanges);
    printf("(b) CPU %.3f s / wall %.3f s = %.2f %% (goal < 5 %%)\n", boot.cpu, boot.wall,
           100.0 * boot.cpu / boot.wall);
    printf("    from the application: CPU %.3f s / wall %.3f s = %.2f %%\n", app.cpu, app.wall,
           100.0 * app.cpu / app.wall);
    printf("device runs version \"%s\"\n", pellsim::first_device().app_version().c_str());
    return 0;
}
