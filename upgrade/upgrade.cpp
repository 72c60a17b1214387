// The firmware upgrade procedure: reboot into the bootloader, check the image against the flash
// geometry, write it a few pages per request, verify, reboot into the application, mark it done.
#include "upgrade.h"

#include "upgrade/flash_geometry.h"

#include "cbor/cbor_dict.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/console.h"
#include "support/file_util.h"
#include "support/log.h"

#include <cstdarg>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace
{

constexpr uint64_t REBOOT_PAUSE_US = 2000000;
constexpr long REBOOT_PAUSE_STEP_NS = 10000000; // sleep in short steps rather than spin a core
constexpr int BOOTLOADER_WAIT_S = 5;
constexpr int APPLICATION_WAIT_S = 10;
const char *const NOT_FOLLOWED_REASON =
    "several devices on the bus and none known by location or serial";

void close_handle(dev_handle *handle)
{
    handle->close(handle);
}

// Sends a request whose reply carries nothing but its status.
int send_simple_request(dev_handle *handle, request_builder build)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    return send_request(handle, build, buf, &msg);
}

int percent_of(float done, float total)
{
    if (!(total > 0.0f))
        return 100; // nothing to do counts as complete
    float percent = done / total * 100.0f;
    if (!(percent > 0.0f))
        return 0;
    if (percent >= 100.0f)
        return 100;
    return int(percent);
}

void report_progress(uint32_t done, uint32_t total, void *context, progress_cb callback)
{
    print_progress(float(done), float(total));
    if (callback)
        callback(percent_of(float(done), float(total)), context);
}

void pause_until_elapsed(const struct timeval *start, uint64_t span_us)
{
    const struct timespec step = {0, REBOOT_PAUSE_STEP_NS};
    while (!time_has_elapsed_us(start, span_us))
        nanosleep(&step, nullptr);
}

bool abort_requested(const upgrade_job *job)
{
    return job->abort_requested && job->abort_requested->load();
}

int write_pages(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint32_t page_count,
                uint32_t page_size, void *context, progress_cb callback)
{
    uint32_t pages_left = page_count;
    while (pages_left) {
        if (abort_requested(job))
            return -1;
        uint32_t done = page_count - pages_left;
        report_progress(done, page_count, context, callback);
        uint32_t pages = pages_for_request(done, pages_left, page_size);
        if (flash_write(done, image + uint64_t(done) * page_size, uint64_t(pages) * page_size,
                        handle) < 0) {
            _log(1, "[E] %s(%d): Upgrade failed\n", "doit", __LINE__);
            return -1;
        }
        pages_left -= pages;
    }
    report_progress(page_count, page_count, context, callback);
    fputs("\n", console());
    return 0;
}

// The image a procedure writes: bytes in memory, or a file read only once the geometry says
// that its length fits.
struct image_source {
    const char *path; // null: `bytes` holds the image
    const uint8_t *bytes;
    uint64_t length; // the file's measured size, or the bytes' count
    uint8_t *loaded; // the file's bytes once read; freed by release_image
};

void release_image(image_source *source)
{
    free(source->loaded);
    source->loaded = nullptr;
}

void set_stage(upgrade_job *job, upgrade_stage stage)
{
    job->stage = stage;
    if (job->on_stage)
        job->on_stage(job, stage);
}

// Records the first failure of the job; later ones are its consequences.
void fail(upgrade_job *job, upgrade_error error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void fail(upgrade_job *job, upgrade_error error, const char *format, ...)
{
    if (job->error != UPGRADE_OK)
        return;
    job->error = error;
    va_list args;
    va_start(args, format);
    vsnprintf(job->reason, sizeof job->reason, format, args);
    va_end(args);
}

// Reads the file of `source` when the image is not in memory; -1 when it cannot be read or no
// longer has the length that was checked.
int load_image(image_source *source, const uint8_t **image)
{
    if (!source->path) {
        *image = source->bytes;
        return 0;
    }
    const int64_t length = file_to_buf(source->path, &source->loaded, "rb");
    if (length < 0)
        return -1;
    if (uint64_t(length) != source->length) {
        _log(1, "[E] %s(%d): %s changed while it was read\n", "doit", __LINE__, source->path);
        return -1;
    }
    *image = source->loaded;
    return 0;
}

// Reboots the device through `handle` and follows it back up in `mode`. Null after a failure,
// with the handle closed and the failure recorded.
dev_handle *reboot_and_follow(upgrade_job *job, dev_handle *handle, int mode, int seconds)
{
    if (perf_reset(handle) < 0) {
        fail(job, UPGRADE_ERR_REBOOT, "the device did not accept the reset request");
        return nullptr; // perf_reset left the handle open: the caller closes it
    }
    int ambiguous = 0;
    dev_handle *back = wait_for_identity(mode, seconds, &job->device, &ambiguous);
    if (ambiguous)
        fail(job, UPGRADE_ERR_NOT_FOLLOWED, "%s", NOT_FOLLOWED_REASON);
    else if (!back && mode == DEV_MODE_BOOT)
        fail(job, UPGRADE_ERR_BOOTLOADER_LOST, "the bootloader did not come up within %d s",
             seconds);
    else if (!back)
        fail(job, UPGRADE_ERR_APPLICATION_LOST, "the new application did not come up within %d s",
             seconds);
    return back;
}

// A device that tells neither its location nor its serial cannot be told from another Pell x2
// when it comes back from a reboot: with others on the bus, refuse before anything is sent.
int check_followable(upgrade_job *job, const dev_handle *handle, const char *caller)
{
    if (!handle || handle->who.location[0] || handle->who.serial[0])
        return 0;
    dev_listing listed[2];
    const int others = dev_list(listed, 2) - 1;
    if (others <= 0)
        return 0;
    _log(1,
         "[E] %s(%d): the device tells neither its location nor its serial number and "
         "another Pell x2 is on the bus: it could not be told apart after a reboot\n",
         caller, __LINE__);
    fail(job, UPGRADE_ERR_NOT_FOLLOWED, "%s", NOT_FOLLOWED_REASON);
    return -1;
}

// Makes sure the device runs its bootloader. Returns the handle to go on with, or null after a
// failure, in which case no handle is left open.
dev_handle *enter_bootloader(upgrade_job *job, dev_handle *handle, const char *caller)
{
    if (!handle) {
        _log(1, "[E] %s(%d): no device\n", caller, __LINE__);
        fail(job, UPGRADE_ERR_NO_DEVICE, "no device");
        return nullptr;
    }
    job->device = handle->who;
    if (handle->mode == DEV_MODE_BOOT)
        return handle;
    set_stage(job, UPGRADE_STAGE_REBOOTING);
    _log(1, "[E] %s(%d): device not in bootloader\n", caller, __LINE__);
    dev_handle *boot = reboot_and_follow(job, handle, DEV_MODE_BOOT, BOOTLOADER_WAIT_S);
    if (boot)
        return boot;
    if (job->error == UPGRADE_ERR_REBOOT) {
        _log(1, "[E] %s(%d): Unable to reboot device\n", caller, __LINE__);
        close_handle(handle);
    } else {
        _log(1, "[E] %s(%d): bootloader not detected\n", caller, __LINE__);
    }
    return nullptr;
}

int report_outcome(upgrade_job *job, int result)
{
    fputs(result < 0 ? "Upgrade Failed\n" : "Upgrade Successfull\n", console());
    fflush(console());
    if (result >= 0)
        set_stage(job, UPGRADE_STAGE_DONE);
    return result;
}

// Geometry and the checks of the image against it; 0, or -1 with the failure recorded.
int query_geometry(upgrade_job *job, dev_handle *handle, flash_geometry *geometry)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    if (send_request(handle, build_mem_query, buf, &msg) < 0) {
        _log(1, "[E] %s(%d): can't talk to device\n", "doit", __LINE__);
        // A reply that failed (a negative status, say) may still hold a "Flash" map; never
        // write on the strength of it.
        msg.dec = cbor_decoder{};
    }
    if (read_geometry(&msg.dec, geometry) < 0 || check_geometry(geometry) < 0) {
        fail(job, UPGRADE_ERR_NO_GEOMETRY, "the bootloader gave no usable flash geometry");
        return -1;
    }
    trace_geometry(geometry);
    return 0;
}

int check_against(upgrade_job *job, const flash_geometry *geometry, uint64_t length)
{
    if (check_image_length(geometry, length) == 0)
        return 0;
    if (geometry->app < length)
        fail(job, UPGRADE_ERR_IMAGE_TOO_LARGE,
             "the image (%llu bytes) is larger than the application area (%u bytes)",
             (unsigned long long)length, geometry->app);
    else
        fail(job, UPGRADE_ERR_IMAGE_NOT_PAGED,
             "the image (%llu bytes) is not a whole number of %u-byte flash pages",
             (unsigned long long)length, geometry->page_size);
    return -1;
}

// The writes, the verify request, the reboot into the application and the done request.
int write_and_finish(upgrade_job *job, dev_handle *handle, const uint8_t *image,
                     const flash_geometry *geometry, uint64_t length)
{
    set_stage(job, UPGRADE_STAGE_WRITING);
    fputs("Uploading Firmware\n", console());
    uint32_t page_count = uint32_t(length / geometry->page_size);
    if (write_pages(job, handle, image, page_count, geometry->page_size, job->context,
                    job->progress) < 0) {
        if (abort_requested(job))
            fail(job, UPGRADE_ERR_ABORTED, "interrupted: the device waits in its bootloader");
        else
            fail(job, UPGRADE_ERR_WRITE, "a flash write request failed");
        close_handle(handle);
        return -1;
    }
    if (abort_requested(job)) {
        fail(job, UPGRADE_ERR_ABORTED, "interrupted: the device waits in its bootloader");
        close_handle(handle);
        return -1;
    }
    set_stage(job, UPGRADE_STAGE_VERIFYING);
    if (send_simple_request(handle, build_verify_request) < 0) {
        _log(1, "[E] %s(%d): Firmware verification failed\n", "doit", __LINE__);
        fail(job, UPGRADE_ERR_VERIFY, "the bootloader did not verify the image");
        close_handle(handle);
        return -1;
    }
    set_stage(job, UPGRADE_STAGE_RESTARTING);
    // Only this device, at its own location, may take the done request.
    dev_handle *app = reboot_and_follow(job, handle, DEV_MODE_APP, APPLICATION_WAIT_S);
    if (!app) {
        if (job->error == UPGRADE_ERR_REBOOT) {
            _log(1, "[E] %s(%d): Unable to reboot device\n", "doit", __LINE__);
            close_handle(handle);
        } else {
            _log(1, "[E] %s(%d): Device not found\n", "doit", __LINE__);
        }
        return -1;
    }
    if (set_flag(app) < 0) {
        _log(1, "[E] %s(%d): Unable to set flag\n", "doit", __LINE__);
        fail(job, UPGRADE_ERR_DONE, "the new application did not accept the done request");
        close_handle(app);
        return -1;
    }
    fputs("Setting Flag\n", console());
    close_handle(app);
    return 0;
}

// doit on a job: -1 on failure, -9 when the image file could not be read after all.
int run_doit(upgrade_job *job, dev_handle *handle, image_source *source)
{
    if (source->length == 0) {
        _log(1, "[E] %s(%d): empty image: nothing to upgrade\n", "doit", __LINE__);
        fail(job, UPGRADE_ERR_EMPTY_IMAGE, "the image is empty: nothing to upgrade");
        close_handle(handle);
        return -1;
    }
    job->image_size = source->length;
    flash_geometry geometry = {};
    if (query_geometry(job, handle, &geometry) < 0 ||
        check_against(job, &geometry, source->length) < 0) {
        close_handle(handle);
        return -1;
    }
    const uint8_t *image = nullptr;
    if (load_image(source, &image) < 0) {
        _log(1, "[E] %s(%d): could not open input file\n", "doit", __LINE__);
        fail(job, UPGRADE_ERR_FILE, "the image file could not be read");
        close_handle(handle);
        return -9;
    }
    if (!image) {
        _log(1, "[E] %s(%d): no image\n", "doit", __LINE__);
        fail(job, UPGRADE_ERR_NO_FILE, "no image");
        close_handle(handle);
        return -1;
    }
    const int result = write_and_finish(job, handle, image, &geometry, source->length);
    release_image(source);
    return result;
}

// Refuses an image file that cannot be upgraded from before any device is touched.
int check_file_early(upgrade_job *job, const char *path, const char *caller)
{
    char reason[sizeof job->reason];
    uint64_t size = 0;
    const int result = upgrade_check_file(path, &size, reason, sizeof reason);
    if (result == -9)
        _log(1, "[E] %s(%d): could not open input file\n", caller, __LINE__);
    else if (result < 0)
        _log(1, "[E] %s(%d): %s\n", caller, __LINE__, reason);
    if (result < 0)
        fail(job, result == -9 ? UPGRADE_ERR_FILE : UPGRADE_ERR_EMPTY_IMAGE, "%s", reason);
    job->image_size = size;
    return result;
}

// Where the job's trace goes: its own stream, else the thread's console.
FILE *trace_stream(const upgrade_job *job)
{
    return job->console ? job->console : console();
}

} // namespace

void upgrade_job_init(upgrade_job *job, void *context, progress_cb progress)
{
    *job = upgrade_job{};
    job->context = context;
    job->progress = progress;
}

int upgrade_check_file(const char *path, uint64_t *size, char *reason, size_t reason_size)
{
    *size = 0;
    if (!path) {
        snprintf(reason, reason_size, "no image file given");
        return -9;
    }
    const int64_t measured = file_size(path);
    if (measured < 0) {
        snprintf(reason, reason_size, "%s cannot be read as a regular file", path);
        return -9;
    }
    if (measured == 0) {
        snprintf(reason, reason_size, "%s is empty: nothing to upgrade", path);
        return -1;
    }
    *size = uint64_t(measured);
    reason[0] = '\0';
    return 0;
}

const char *upgrade_stage_name(upgrade_stage stage)
{
    switch (stage) {
    case UPGRADE_STAGE_STARTING:
        return "starting";
    case UPGRADE_STAGE_REBOOTING:
        return "rebooting";
    case UPGRADE_STAGE_WRITING:
        return "writing";
    case UPGRADE_STAGE_VERIFYING:
        return "verifying";
    case UPGRADE_STAGE_RESTARTING:
        return "restarting";
    case UPGRADE_STAGE_DONE:
        return "done";
    }
    return "unknown";
}

int upgrade_run(upgrade_job *job, dev_handle *handle, const char *path)
{
    console_scope trace(trace_stream(job));
    if (path && check_file_early(job, path, "firmware_upgrade") < 0) {
        if (handle)
            close_handle(handle);
        return job->error == UPGRADE_ERR_FILE ? -9 : -1;
    }
    if (check_followable(job, handle, "firmware_upgrade") < 0) {
        close_handle(handle);
        return -1;
    }
    handle = enter_bootloader(job, handle, "firmware_upgrade");
    if (!handle)
        return -1;
    if (!path) {
        _log(1, "[E] %s(%d): specify a file\n", "firmware_upgrade", __LINE__);
        fail(job, UPGRADE_ERR_NO_FILE, "no image file given");
        close_handle(handle);
        return -1;
    }
    image_source source = {path, nullptr, job->image_size, nullptr};
    const int result = run_doit(job, handle, &source);
    release_image(&source);
    report_outcome(job, result);
    return result < 0 ? result : 0;
}

int upgrade_run_image(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length)
{
    console_scope trace(trace_stream(job));
    if (length == 0) {
        _log(1, "[E] %s(%d): empty image: nothing to upgrade\n", "_firmware_upgrade", __LINE__);
        fail(job, UPGRADE_ERR_EMPTY_IMAGE, "the image is empty: nothing to upgrade");
        if (handle)
            close_handle(handle);
        return -1;
    }
    if (check_followable(job, handle, "_firmware_upgrade") < 0) {
        close_handle(handle);
        return -1;
    }
    handle = enter_bootloader(job, handle, "_firmware_upgrade");
    if (!handle)
        return -1;
    image_source source = {nullptr, image, length, nullptr};
    return report_outcome(job, run_doit(job, handle, &source)) < 0 ? -1 : 0;
}

int firmware_upgrade(dev_handle *handle, const char *path, void *context, progress_cb callback)
{
    upgrade_job job;
    upgrade_job_init(&job, context, callback);
    return upgrade_run(&job, handle, path);
}

int _firmware_upgrade(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
                      progress_cb callback)
{
    upgrade_job job;
    upgrade_job_init(&job, context, callback);
    return upgrade_run_image(&job, handle, image, length);
}

int doit(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
         progress_cb callback)
{
    if (!handle) {
        _log(1, "[E] %s(%d): no device\n", __func__, __LINE__);
        return -1;
    }
    upgrade_job job;
    upgrade_job_init(&job, context, callback);
    job.device = handle->who;
    image_source source = {nullptr, image, length, nullptr};
    return run_doit(&job, handle, &source) < 0 ? -1 : 0;
}

int set_flag(dev_handle *handle)
{
    if (send_simple_request(handle, build_done_request) < 0) {
        _log(1, "[E] %s(%d): could not reset device\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int perf_reset(dev_handle *handle)
{
    if (send_simple_request(handle, build_reset_request) < 0) {
        _log(1, "[E] %s(%d): could not reset device\n", __func__, __LINE__);
        return -1;
    }
    // The device is rebooting and leaves the bus: this handle is dead from here on.
    close_handle(handle);
    struct timeval start;
    gettimeofday(&start, nullptr);
    FILE *out = console();
    fputs("Waiting for Device to Reboot...", out);
    fflush(out);
    pause_until_elapsed(&start, REBOOT_PAUSE_US);
    fputs("Done\n", out);
    fflush(out);
    return 0;
}

int flash_write(uint32_t index, const uint8_t *bytes, uint64_t count, dev_handle *handle)
{
    uint8_t buf[CMD_BUF_SIZE];
    memset(buf, 0xFF, sizeof buf);
    uint64_t head_len = build_flash_write_request(buf, CMD_BUF_SIZE, index, count);
    // Tested apart first so that a huge count cannot wrap the sum around.
    if (count > CMD_BUF_SIZE || head_len + 1 + count > CMD_BUF_SIZE) {
        _log(1, "[E] %s(%d): %llu bytes do not fit into a request of %d bytes\n", __func__,
             __LINE__, (unsigned long long)count, int(CMD_BUF_SIZE));
        return -1;
    }
    uint64_t len = head_len + 1 + count;
    // buf[head_len] keeps its 0xFF: the separator between the CBOR part and the data.
    if (count)
        memcpy(buf + head_len + 1, bytes, count);
    cmd_msg msg = {};
    msg.buf = buf;
    msg.len = uint32_t(len);
    return handle->send_cmd(handle, &msg, CMD_BUF_SIZE);
}

void print_progress(float done, float total)
{
    int percent = percent_of(done, total);
    double bar = percent / 2.5;
    int filled = bar > 0 ? int(std::ceil(bar)) : 0;

    char line[64];
    int pos = 0;
    line[pos++] = '[';
    for (int i = 0; i < filled; i++)
        line[pos++] = '=';
    line[pos++] = '>';
    for (int i = filled; i < 40; i++)
        line[pos++] = ' ';
    snprintf(line + pos, sizeof line - pos, "] %d%%\r", percent);
    FILE *out = console();
    fputs(line, out);
    fflush(out);
}
