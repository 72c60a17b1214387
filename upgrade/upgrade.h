// The firmware upgrade procedure: image file to a verified, rebooted device.
#pragma once

#include "device/device.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Progress in percent (0..100) and the caller's context, passed back untouched.
typedef void (*progress_cb)(int percent, void *context);

// How far an upgrade got.
enum upgrade_stage {
    UPGRADE_STAGE_STARTING = 0,
    UPGRADE_STAGE_REBOOTING,  // into the bootloader
    UPGRADE_STAGE_CHECKING,   // the flash geometry and the image's fit to it
    UPGRADE_STAGE_WRITING,    // page writes
    UPGRADE_STAGE_VERIFYING,  // the bootloader checks the image
    UPGRADE_STAGE_RESTARTING, // into the new application, then the done request
    UPGRADE_STAGE_DONE,       // upgraded
};

// What made an upgrade fail; UPGRADE_OK after a success.
enum upgrade_error {
    UPGRADE_OK = 0,
    UPGRADE_ERR_NO_DEVICE,        // no handle was given
    UPGRADE_ERR_REBOOT,           // the device did not accept the reset request
    UPGRADE_ERR_BOOTLOADER_LOST,  // the bootloader did not come up in time
    UPGRADE_ERR_NOT_FOLLOWED,     // nothing tells this device from others on the bus
    UPGRADE_ERR_NO_FILE,          // no image path
    UPGRADE_ERR_FILE,             // the image file cannot be read
    UPGRADE_ERR_EMPTY_IMAGE,      // the image holds no byte
    UPGRADE_ERR_NO_GEOMETRY,      // no usable flash geometry from the bootloader
    UPGRADE_ERR_IMAGE_TOO_LARGE,  // longer than the application area
    UPGRADE_ERR_IMAGE_NOT_PAGED,  // not a whole number of flash pages
    UPGRADE_ERR_PAGE_TOO_LARGE,   // one flash page does not fit into a flash write request
    UPGRADE_ERR_WRITE,            // a flash write request failed
    UPGRADE_ERR_VERIFY,           // the bootloader refused the image
    UPGRADE_ERR_APPLICATION_LOST, // the new application did not come up in time
    UPGRADE_ERR_DONE,             // the application did not accept the done request
    UPGRADE_ERR_ABORTED,          // asked to stop; the device waits in its bootloader
    UPGRADE_ERR_WRONG_VERSION,    // the new application reports another version than expected
};

// Where an upgrade left the device.
enum upgrade_left_in {
    UPGRADE_LEFT_UNKNOWN = 0, // not seen since it rebooted, or gone
    UPGRADE_LEFT_APPLICATION, // running its application (the new one after a success)
    UPGRADE_LEFT_BOOTLOADER,  // waiting in its bootloader
};

// The flash geometry as the bootloader told it, once it was read.
struct upgrade_flash {
    bool known;
    uint32_t total;     // bytes of flash
    uint32_t app;       // bytes of the application area
    uint32_t page_size; // bytes per page
    uint32_t sector_size;
};

struct upgrade_job;

// Called on the upgrade's thread when the upgrade enters a stage.
typedef void (*stage_cb)(upgrade_job *job, upgrade_stage stage);

// One upgrade of one device: who it is, where its console trace goes, how far it got and, after
// a failure, what failed and why. Front ends decide what to show of it.
struct upgrade_job {
    dev_identity device;  // the device upgraded, taken from the handle it starts with
    FILE *console;        // its console trace; null: the thread's console (stdout)
    void *context;        // passed back to `progress`
    progress_cb progress; // optional
    stage_cb on_stage;    // optional
    void *observer;       // the front end's own, for on_stage
    upgrade_stage stage;
    upgrade_error error;
    char reason[256];    // what failed and why, in words; empty after a success
    dev_error cause;     // the device's error beneath `error`, DEV_OK when there is none
    upgrade_flash flash; // the geometry, when the bootloader was asked for it
    uint64_t image_size; // bytes in the image, once known
    upgrade_left_in left_in; // where the device was left (or is, while the upgrade runs)
    // Set by another thread or a signal handler to stop before the next flash write or the
    // verify request; null: never asked. The device is then left in its bootloader.
    const std::atomic<bool> *abort_requested;
    // The procedure whose words the job's log lines carry ("firmware_upgrade" or
    // "_firmware_upgrade"); set by the run that starts it.
    const char *procedure;
};

// A job with no observer, writing its trace to the thread's console.
void upgrade_job_init(upgrade_job *job, void *context, progress_cb progress);
// The upgrade of firmware_upgrade, recorded in `job`; the same results.
int upgrade_run(upgrade_job *job, dev_handle *handle, const char *path);
// The upgrade of _firmware_upgrade, recorded in `job`; the same results.
int upgrade_run_image(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length);
// upgrade_run for an image file already read whole (upgrade_read_image): these bytes are written,
// and the log lines read as firmware_upgrade's.
int upgrade_run_read(upgrade_job *job, dev_handle *handle, const uint8_t *image, uint64_t length);
// Checks an image file before any device is touched: a readable regular file, not empty.
// 0 with *size set; -9 (unusable) or -1 (empty) with the reason in `reason`.
int upgrade_check_file(const char *path, uint64_t *size, char *reason, size_t reason_size);
// "rebooting", "checking", "writing", "verifying", "restarting" and so on.
const char *upgrade_stage_name(upgrade_stage stage);
// The error's stable name for scripts and records: "image_too_large", "aborted"; "ok" for none.
const char *upgrade_error_name(upgrade_error error);
// The most telling stable name of a failure: the device's error beneath it when there is one
// ("timeout"), else the upgrade's own ("image_too_large"); null after a success.
const char *upgrade_failure_name(upgrade_error error, dev_error cause);
// "application", "bootloader" or "unknown".
const char *upgrade_left_in_name(upgrade_left_in where);

// Takes `handle` over for good: every handle is closed before it returns.
// 0 on success, -9 when the image file cannot be read, -1 on any other failure.
int firmware_upgrade(dev_handle *handle, const char *path, void *context, progress_cb callback);
// firmware_upgrade for an image already in memory; 0 or -1.
int _firmware_upgrade(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
                      progress_cb callback);
// Everything from the geometry query to the done request, on a bootloader handle; 0 or -1.
int doit(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
         progress_cb callback);
// Sends the done request to the application; 0 or -1.
int set_flag(dev_handle *handle);
// Asks the device to reboot, closes the handle and pauses 2 s; 0, or -1 with the handle left
// open for its holder, who still owns it.
int perf_reset(dev_handle *handle);
// One flash write request of `count` bytes starting at page `index`; the exchange's result.
int flash_write(uint32_t index, const uint8_t *bytes, uint64_t count, dev_handle *handle);
// One progress line "[===>   ] P%" ended by a carriage return, on the console.
void print_progress(float done, float total);
