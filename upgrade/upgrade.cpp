// The firmware upgrade procedure: reboot into the bootloader, check the image against the flash
// geometry, write it a few pages per request, verify, reboot into the application, mark it done.
#include "upgrade.h"

#include "upgrade/flash_geometry.h"

#include "cbor/cbor_dict.h"
#include "device/handle_owner.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/file_util.h"
#include "support/log.h"

#include <cstdarg>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

constexpr int64_t REBOOT_PAUSE_US = 2000000;
constexpr int BOOTLOADER_WAIT_S = 5;
constexpr int APPLICATION_WAIT_S = 10;
const char *const WAITS_IN_BOOTLOADER =
    "the device waits in its bootloader: an upgrade with a fitting image recovers it";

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

bool abort_requested(const upgrade_job *job)
{
    return job->abort_requested && job->abort_requested->load();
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

// The step's own words followed by the device's: "the write of page 48 was not answered: no
// reply within 10 s".
void fail_step(upgrade_job *job, upgrade_error error, const char *step, dev_error cause)
{
    const char *verb = cause.code == DEV_ERR_TIMEOUT ? "was not answered" : "failed";
    if (job->error == UPGRADE_OK)
        job->cause = cause;
    fail(job, error, "%s %s: %s", step, verb, dev_error_describe(cause).text);
}

// Adds to the reason of a failure already recorded.
void add_to_reason(upgrade_job *job, const char *more)
{
    const size_t used = strlen(job->reason);
    snprintf(job->reason + used, sizeof job->reason - used, "; %s", more);
}

// Where a device stands after a failed exchange with it in `mode`.
upgrade_left_in left_after(dev_error cause, int mode)
{
    if (cause.code == DEV_ERR_DISCONNECTED)
        return UPGRADE_LEFT_UNKNOWN;
    return mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
}

// Sends a request whose reply carries nothing but its status.
dev_error send_simple_request(dev_handle *handle, request_builder build)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    return dev_request(handle, build, buf, &msg);
}

// The 2 s pause after a reset request, on the thread's clock.
void pause_for_reboot()
{
    const int64_t start = clock_now_us();
    FILE *out = console();
    fputs("Waiting for Device to Reboot...", out);
    fflush(out);
    clock_sleep_us(REBOOT_PAUSE_US - (clock_now_us() - start));
    fputs("Done\n", out);
    fflush(out);
}

// The reset request, then the 2 s pause while the device leaves the bus. The handle is closed
// on every path; DEV_OK or why the request failed.
dev_error reboot(handle_owner device)
{
    const dev_error sent = send_simple_request(device.get(), build_reset_request);
    if (dev_failed(sent)) {
        PELL_LOG_AS(1, "perf_reset", "could not reset device\n");
        return sent;
    }
    // The device is rebooting and leaves the bus: this handle is dead from here on.
    device.reset();
    pause_for_reboot();
    return dev_error_of(DEV_OK);
}

// Reboots the device and follows it back up in `mode`. An empty owner after a failure, with the
// failure recorded; every handle is closed.
handle_owner reboot_and_follow(upgrade_job *job, handle_owner device, int mode, int seconds)
{
    const int from = device->mode;
    const dev_error sent = reboot(std::move(device));
    if (dev_failed(sent)) {
        fail_step(job, UPGRADE_ERR_REBOOT, "the reset request", sent);
        job->left_in = left_after(sent, from);
        return handle_owner();
    }
    job->left_in = UPGRADE_LEFT_UNKNOWN;
    dev_error found = dev_error_of(DEV_OK);
    handle_owner back(wait_for_identity(mode, seconds, &job->device, &found));
    if (back) {
        job->left_in = mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
        return back;
    }
    const upgrade_error error = found.code == DEV_ERR_AMBIGUOUS ? UPGRADE_ERR_NOT_FOLLOWED
                                : mode == DEV_MODE_BOOT         ? UPGRADE_ERR_BOOTLOADER_LOST
                                                                : UPGRADE_ERR_APPLICATION_LOST;
    const char *who = mode == DEV_MODE_BOOT ? "the bootloader" : "the new application";
    fail(job, error, "%s did not come up within %d s: %s", who, seconds,
         dev_error_describe(found).text);
    return handle_owner();
}

// Another Pell x2 on the bus, in either mode, that a device without a location could be taken
// for after a reboot: any other one when it tells no serial either, else one without a location
// that has the same serial.
bool has_lookalike(const dev_identity &who)
{
    dev_listing listed[64];
    const int count = dev_list(listed, 64);
    int lookalikes = 0;
    for (int i = 0; i < count; ++i)
        lookalikes += !who.serial[0] ||
                      (!listed[i].who.location[0] && strcmp(listed[i].who.serial, who.serial) == 0);
    return lookalikes > 1; // the device itself is listed too
}

// A device that tells no location is followed through its reboots by its serial alone: when
// another Pell x2 could be taken for it, refuse before anything is sent.
int check_followable(upgrade_job *job, const dev_handle *handle)
{
    if (!handle || handle->who.location[0] || !has_lookalike(handle->who))
        return 0;
    PELL_LOG_AS(1, job->procedure,
                "the device tells no location and another Pell x2 on the bus could be taken for "
                "it: it could not be told apart after a reboot\n");
    if (handle->who.serial[0])
        fail(job, UPGRADE_ERR_NOT_FOLLOWED,
             "the device could not be followed through its reboots: it tells no USB location "
             "and another Pell x2 without one has the same serial number");
    else
        fail(job, UPGRADE_ERR_NOT_FOLLOWED,
             "the device could not be followed through its reboots: it tells neither its USB "
             "location nor its serial number and another Pell x2 is on the bus");
    return -1;
}

// Makes sure the device runs its bootloader. The owner to go on with, or an empty one after a
// failure (every handle closed).
handle_owner enter_bootloader(upgrade_job *job, handle_owner device)
{
    if (device->mode == DEV_MODE_BOOT) {
        job->left_in = UPGRADE_LEFT_BOOTLOADER;
        return device;
    }
    job->left_in = UPGRADE_LEFT_APPLICATION;
    set_stage(job, UPGRADE_STAGE_REBOOTING);
    // A note, not an error: every upgrade from the application passes here.
    PELL_LOG_AS(3, job->procedure, "device not in bootloader\n");
    handle_owner boot = reboot_and_follow(job, std::move(device), DEV_MODE_BOOT, BOOTLOADER_WAIT_S);
    if (boot)
        return boot;
    if (job->error == UPGRADE_ERR_REBOOT)
        PELL_LOG_AS(1, job->procedure, "Unable to reboot device\n");
    else
        PELL_LOG_AS(1, job->procedure, "bootloader not detected\n");
    return boot;
}

int report_outcome(upgrade_job *job, int result)
{
    fputs(result < 0 ? "Upgrade Failed\n" : "Upgrade Successfull\n", console());
    fflush(console());
    if (result >= 0)
        set_stage(job, UPGRADE_STAGE_DONE);
    return result;
}

// Why a geometry read from the reply cannot take an image.
void fail_geometry(upgrade_job *job, const flash_geometry *geometry)
{
    if (geometry->page_size == 0 || geometry->sector_size == 0)
        fail(job, UPGRADE_ERR_NO_GEOMETRY,
             "the flash geometry cannot be divided into pages and sectors (pages %u, total %u, "
             "sectors %u)",
             geometry->pages, geometry->total, geometry->sectors);
    else
        fail(job, UPGRADE_ERR_NO_GEOMETRY,
             "the flash geometry gives the application more than the whole flash (app %u, "
             "total %u)",
             geometry->app, geometry->total);
}

// Geometry from the bootloader; 0, or -1 with the failure recorded.
int query_geometry(upgrade_job *job, dev_handle *handle, flash_geometry *geometry)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    const dev_error asked = dev_request(handle, build_mem_query, buf, &msg);
    if (dev_failed(asked)) {
        PELL_LOG_AS(1, "doit", "can't talk to device\n");
        // A reply that failed (a negative status, say) may still hold a "Flash" map; never
        // write on the strength of it.
        msg.dec = cbor_decoder{};
    }
    if (read_geometry(&msg.dec, geometry) < 0) {
        if (dev_failed(asked)) {
            fail_step(job, UPGRADE_ERR_NO_GEOMETRY, "the mem query", asked);
            job->left_in = left_after(asked, DEV_MODE_BOOT);
        } else {
            fail(job, UPGRADE_ERR_NO_GEOMETRY,
                 "the bootloader's reply holds no \"Flash\" map with Pages, Total, Sectors and "
                 "App");
        }
        return -1;
    }
    if (check_geometry(geometry) < 0) {
        fail_geometry(job, geometry);
        return -1;
    }
    trace_geometry(geometry);
    job->flash = upgrade_flash{true, geometry->total, geometry->app, geometry->page_size,
                               geometry->sector_size};
    return 0;
}

// The image's length against the geometry; 0, or -1 with the check that refused recorded.
int check_against(upgrade_job *job, const flash_geometry *geometry, uint64_t length)
{
    const unsigned long long bytes = length;
    switch (check_image_length(geometry, length)) {
    case IMAGE_FITS:
        return 0;
    case IMAGE_TOO_LARGE:
        fail(job, UPGRADE_ERR_IMAGE_TOO_LARGE,
             "the image (%llu bytes) is larger than the application area (%u bytes)", bytes,
             geometry->app);
        break;
    case IMAGE_NOT_PAGED:
        fail(job, UPGRADE_ERR_IMAGE_NOT_PAGED,
             "the image (%llu bytes) is not a whole number of %u-byte flash pages", bytes,
             geometry->page_size);
        break;
    case IMAGE_PAGE_TOO_LARGE:
        fail(job, UPGRADE_ERR_PAGE_TOO_LARGE,
             "one %u-byte flash page does not fit into a %d-byte flash write request",
             geometry->page_size, int(CMD_BUF_SIZE));
        break;
    }
    return -1;
}

// The image did not fit and nothing was written: a device that this upgrade put into its
// bootloader goes back to its (intact) application, and the reason says where it was left.
void send_back(upgrade_job *job, handle_owner boot, bool rebooted_here)
{
    if (!rebooted_here)
        return; // it was in its bootloader before: leave it there
    const upgrade_error refused = job->error;
    char reason[sizeof job->reason];
    snprintf(reason, sizeof reason, "%s", job->reason);
    job->error = UPGRADE_OK; // the return's own failure, if any, is recorded in its place
    handle_owner app = reboot_and_follow(job, std::move(boot), DEV_MODE_APP, APPLICATION_WAIT_S);
    const bool returned = bool(app);
    job->error = refused;
    snprintf(job->reason, sizeof job->reason, "%s", reason);
    if (returned) {
        add_to_reason(job, "the device was sent back to its application");
        return;
    }
    job->left_in = UPGRADE_LEFT_BOOTLOADER;
    add_to_reason(job, WAITS_IN_BOOTLOADER);
}

int write_pages(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint32_t page_count,
                uint32_t page_size)
{
    uint32_t pages_left = page_count;
    while (pages_left) {
        if (abort_requested(job))
            return -1;
        uint32_t done = page_count - pages_left;
        report_progress(done, page_count, job->context, job->progress);
        uint32_t pages = pages_for_request(done, pages_left, page_size);
        if (flash_write(done, image + uint64_t(done) * page_size, uint64_t(pages) * page_size,
                        handle) < 0) {
            PELL_LOG_AS(1, "doit", "Upgrade failed\n");
            char step[64];
            snprintf(step, sizeof step, "the write of page %u", done);
            fail_step(job, UPGRADE_ERR_WRITE, step, handle->last_error);
            job->left_in = left_after(handle->last_error, DEV_MODE_BOOT);
            return -1;
        }
        pages_left -= pages;
    }
    report_progress(page_count, page_count, job->context, job->progress);
    fputs("\n", console());
    return 0;
}

int fail_aborted(upgrade_job *job)
{
    fail(job, UPGRADE_ERR_ABORTED, "interrupted: %s", WAITS_IN_BOOTLOADER);
    job->left_in = UPGRADE_LEFT_BOOTLOADER;
    return -1;
}

// The writes, the verify request, the reboot into the application and the done request.
int write_and_finish(upgrade_job *job, handle_owner boot, const uint8_t *image,
                     const flash_geometry *geometry, uint64_t length)
{
    set_stage(job, UPGRADE_STAGE_WRITING);
    fputs("Uploading Firmware\n", console());
    uint32_t page_count = uint32_t(length / geometry->page_size);
    if (write_pages(job, boot.get(), image, page_count, geometry->page_size) < 0)
        return abort_requested(job) ? fail_aborted(job) : -1;
    if (abort_requested(job))
        return fail_aborted(job);
    set_stage(job, UPGRADE_STAGE_VERIFYING);
    const dev_error verified = send_simple_request(boot.get(), build_verify_request);
    if (dev_failed(verified)) {
        PELL_LOG_AS(1, "doit", "Firmware verification failed\n");
        fail_step(job, UPGRADE_ERR_VERIFY, "the verify request", verified);
        job->left_in = left_after(verified, DEV_MODE_BOOT);
        return -1;
    }
    set_stage(job, UPGRADE_STAGE_RESTARTING);
    // Only this device, at its own location, may take the done request.
    handle_owner app = reboot_and_follow(job, std::move(boot), DEV_MODE_APP, APPLICATION_WAIT_S);
    if (!app) {
        if (job->error == UPGRADE_ERR_REBOOT)
            PELL_LOG_AS(1, "doit", "Unable to reboot device\n");
        else
            PELL_LOG_AS(1, "doit", "Device not found\n");
        return -1;
    }
    const dev_error done = send_simple_request(app.get(), build_done_request);
    if (dev_failed(done)) {
        PELL_LOG_AS(1, "set_flag", "could not reset device\n");
        PELL_LOG_AS(1, "doit", "Unable to set flag\n");
        fail_step(job, UPGRADE_ERR_DONE, "the done request", done);
        job->left_in = left_after(done, DEV_MODE_APP);
        return -1;
    }
    fputs("Setting Flag\n", console());
    return 0;
}

// The image a procedure writes: bytes in memory, or a file read only once the geometry says
// that its length fits.
struct image_source {
    const char *path; // null: `bytes` holds the image
    const uint8_t *bytes;
    uint64_t length; // the file's measured size, or the bytes' count
};

// Frees the bytes read from a file.
struct image_buffer {
    uint8_t *bytes = nullptr;
    ~image_buffer() { free(bytes); }
};

// Reads the file of `source` when the image is not in memory; -1 when it cannot be read or no
// longer has the length that was checked.
int load_image(const image_source *source, image_buffer *loaded, const uint8_t **image)
{
    if (!source->path) {
        *image = source->bytes;
        return 0;
    }
    const int64_t length = file_to_buf(source->path, &loaded->bytes, "rb");
    if (length < 0)
        return -1;
    if (uint64_t(length) != source->length) {
        PELL_LOG_AS(1, "doit", "%s changed while it was read\n", source->path);
        return -1;
    }
    *image = loaded->bytes;
    return 0;
}

// doit on a job, from a bootloader handle: -1 on failure, -9 when the image file could not be
// read after all. `rebooted_here`: this upgrade put the device into its bootloader.
int run_doit(upgrade_job *job, handle_owner boot, const image_source *source, bool rebooted_here)
{
    job->left_in = UPGRADE_LEFT_BOOTLOADER;
    if (source->length == 0) {
        PELL_LOG_AS(1, "doit", "empty image: nothing to upgrade\n");
        fail(job, UPGRADE_ERR_EMPTY_IMAGE, "the image is empty: nothing to upgrade");
        return -1;
    }
    job->image_size = source->length;
    set_stage(job, UPGRADE_STAGE_CHECKING);
    flash_geometry geometry = {};
    if (query_geometry(job, boot.get(), &geometry) < 0)
        return -1;
    if (check_against(job, &geometry, source->length) < 0) {
        send_back(job, std::move(boot), rebooted_here);
        return -1;
    }
    image_buffer loaded;
    const uint8_t *image = nullptr;
    if (load_image(source, &loaded, &image) < 0) {
        PELL_LOG_AS(1, "doit", "could not open input file\n");
        fail(job, UPGRADE_ERR_FILE, "the image file could not be read");
        return -9;
    }
    if (!image) {
        PELL_LOG_AS(1, "doit", "no image\n");
        fail(job, UPGRADE_ERR_NO_FILE, "no image");
        return -1;
    }
    return write_and_finish(job, std::move(boot), image, &geometry, source->length);
}

// Refuses an image file that cannot be upgraded from before any device is touched.
int check_file_early(upgrade_job *job, const char *path)
{
    char reason[sizeof job->reason];
    uint64_t size = 0;
    const int result = upgrade_check_file(path, &size, reason, sizeof reason);
    if (result == -9)
        PELL_LOG_AS(1, job->procedure, "could not open input file\n");
    else if (result < 0)
        PELL_LOG_AS(1, job->procedure, "%s\n", reason);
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

// The device the job is about, and where it stands, from the handle it starts with.
void note_where(upgrade_job *job, const dev_handle *handle)
{
    if (!handle)
        return;
    job->device = handle->who;
    job->left_in =
        handle->mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
}

// The first steps of both runs: a device to upgrade that can be followed, in its bootloader.
// An empty owner after a failure.
handle_owner start_on(upgrade_job *job, handle_owner device)
{
    if (!device) {
        PELL_LOG_AS(1, job->procedure, "no device\n");
        fail(job, UPGRADE_ERR_NO_DEVICE, "no device");
        return device;
    }
    job->device = device->who;
    job->left_in =
        device->mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
    if (check_followable(job, device.get()) < 0)
        return handle_owner();
    return enter_bootloader(job, std::move(device));
}

// The upgrade of an image already in memory, its log lines in the words of job->procedure.
int run_bytes(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length)
{
    handle_owner device(handle);
    note_where(job, handle);
    console_scope trace(trace_stream(job));
    if (length == 0) {
        PELL_LOG_AS(1, job->procedure, "empty image: nothing to upgrade\n");
        fail(job, UPGRADE_ERR_EMPTY_IMAGE, "the image is empty: nothing to upgrade");
        return -1;
    }
    const bool rebooted_here = device && device->mode != DEV_MODE_BOOT;
    handle_owner boot = start_on(job, std::move(device));
    if (!boot)
        return -1;
    const image_source source = {nullptr, image, length};
    return report_outcome(job, run_doit(job, std::move(boot), &source, rebooted_here)) < 0 ? -1 : 0;
}

} // namespace

int upgrade_run(upgrade_job *job, dev_handle *handle, const char *path)
{
    job->procedure = "firmware_upgrade";
    handle_owner device(handle);
    note_where(job, handle);
    console_scope trace(trace_stream(job));
    if (path && check_file_early(job, path) < 0)
        return job->error == UPGRADE_ERR_FILE ? -9 : -1;
    const bool rebooted_here = device && device->mode != DEV_MODE_BOOT;
    handle_owner boot = start_on(job, std::move(device));
    if (!boot)
        return -1;
    if (!path) {
        PELL_LOG_AS(1, job->procedure, "specify a file\n");
        fail(job, UPGRADE_ERR_NO_FILE, "no image file given");
        return -1;
    }
    const image_source source = {path, nullptr, job->image_size};
    const int result = run_doit(job, std::move(boot), &source, rebooted_here);
    report_outcome(job, result);
    return result < 0 ? result : 0;
}

int upgrade_run_image(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length)
{
    job->procedure = "_firmware_upgrade";
    return run_bytes(job, handle, image, length);
}

int upgrade_run_read(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length)
{
    job->procedure = "firmware_upgrade";
    return run_bytes(job, handle, image, length);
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
        PELL_LOG(1, "no device\n");
        return -1;
    }
    upgrade_job job;
    upgrade_job_init(&job, context, callback);
    job.device = handle->who;
    const image_source source = {nullptr, image, length};
    return run_doit(&job, handle_owner(handle), &source, false) < 0 ? -1 : 0;
}

int set_flag(dev_handle *handle)
{
    if (dev_failed(send_simple_request(handle, build_done_request))) {
        PELL_LOG(1, "could not reset device\n");
        return -1;
    }
    return 0;
}

int perf_reset(dev_handle *handle)
{
    // Its callers close the handle themselves when the reset request fails: the reboot closes
    // it only once the request was answered.
    if (dev_failed(send_simple_request(handle, build_reset_request))) {
        PELL_LOG(1, "could not reset device\n");
        return -1;
    }
    handle_owner(handle).reset();
    pause_for_reboot();
    return 0;
}

int flash_write(uint32_t index, const uint8_t *bytes, uint64_t count, dev_handle *handle)
{
    uint8_t buf[CMD_BUF_SIZE];
    memset(buf, 0xFF, sizeof buf);
    uint64_t head_len = build_flash_write_request(buf, CMD_BUF_SIZE, index, count);
    // Tested apart first so that a huge count cannot wrap the sum around.
    if (count > CMD_BUF_SIZE || head_len + 1 + count > CMD_BUF_SIZE) {
        PELL_LOG(1, "%llu bytes do not fit into a request of %d bytes\n", (unsigned long long)count,
                 int(CMD_BUF_SIZE));
        handle->last_error = dev_error_of(DEV_ERR_MALFORMED);
        return -1;
    }
    uint64_t len = head_len + 1 + count;
    // buf[head_len] keeps its 0xFF: the separator between the CBOR part and the data.
    if (count)
        memcpy(buf + head_len + 1, bytes, count);
    cmd_msg msg = {};
    msg.buf = buf;
    msg.len = uint32_t(len);
    return dev_failed(dev_exchange(handle, &msg, CMD_BUF_SIZE)) ? -1 : 0;
}

void print_progress(float done, float total)
{
    int percent = percent_of(done, total);
    // Without frames only the full bar is written, as a line of its own.
    const bool frames = console_frames();
    if (!frames && percent < 100)
        return;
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
    snprintf(line + pos, sizeof line - pos, frames ? "] %d%%\r" : "] %d%%", percent);
    FILE *out = console();
    fputs(line, out);
    fflush(out);
}
