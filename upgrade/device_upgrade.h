// One upgrade of one listed device, as every front end runs it: the device's lock, its open by
// identity, the version before, the procedure, the version after, where the device was left and
// the result. The window, the command line and the station keep only their threads, their view
// and their words.
#pragma once

#include "device/device.h"
#include "device/handle_owner.h"
#include "upgrade/upgrade.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// How one device's upgrade ended.
enum device_outcome {
    OUTCOME_UPGRADED,
    OUTCOME_FAILED,
    OUTCOME_DENIED,         // listed, but this user may not open it
    OUTCOME_IMAGE_UNUSABLE, // the image file could not be read
    OUTCOME_INTERRUPTED,    // stopped by its front end, or kept from starting
    OUTCOME_CURRENT,        // it ran the expected version already: left alone
};

// What came of one device's upgrade.
struct device_result {
    dev_listing listing;        // as the bus listed it before the upgrade
    std::string version_before; // empty: unknown (a bootloader, or no answer)
    std::string version_after;  // empty: unknown, or not asked
    double seconds = 0;
    device_outcome outcome = OUTCOME_FAILED;
    upgrade_stage stage = UPGRADE_STAGE_STARTING;   // how far it got
    std::string reason;                             // on failure: what failed and why
    upgrade_left_in left_in = UPGRADE_LEFT_UNKNOWN; // where the device was left
    bool opened = false; // the device was opened: anything after that happened to it
    upgrade_error error = UPGRADE_OK;               // what failed
    dev_error cause = dev_error_of(DEV_OK);         // the device's error beneath it
    upgrade_flash flash = {};                       // the flash geometry, once read
    uint64_t image_size = 0;                        // bytes in the image, once known
};

// Told of one upgrade as it goes, on the upgrade's thread.
class device_upgrade_observer
{
  public:
    virtual ~device_upgrade_observer() = default;
    // The upgrade entered `stage`.
    virtual void on_stage(upgrade_stage stage) = 0;
    // `percent` (0..100) of the image is written: about `written` of `total` bytes.
    virtual void on_progress(int percent, uint64_t written, uint64_t total) = 0;
    // Asked once, with the device held and before anything that changes it (its first reset):
    // false leaves it as it was, and the upgrade ends interrupted.
    virtual bool may_start() { return true; }
};

// What to upgrade, with what, and what the caller knows already.
struct device_upgrade_order {
    dev_listing listing{}; // the device, as the bus listed it
    // The caller's open handle on that device, taken over; empty: the upgrade opens it.
    handle_owner opened;
    const uint8_t *image = nullptr; // the image's bytes, read once by the caller
    uint64_t image_size = 0;
    // With no bytes: the image file, which the procedure then checks and reads itself (and
    // refuses in its own words, the device untouched, when it cannot be read).
    const char *image_path = nullptr;
    FILE *console = nullptr;                    // the device trace; null: the thread's console
    device_upgrade_observer *observer = nullptr; // optional
    const std::atomic<bool> *abort = nullptr;   // raised: stop before the next write; null: never
    // The version the device runs, when the caller asked it already (it is not asked again).
    bool version_before_known = false;
    std::string version_before;
    // Not empty: a device that runs it already is left alone, and an upgrade that leaves
    // another version failed.
    std::string expect_version;
    // Wait for the new application and ask its version; off for a caller that looks itself.
    bool read_version_after = true;
};

// Upgrades the device of `order` and says what came of it; every handle it opened is closed.
device_result device_upgrade(device_upgrade_order order);
// "upgraded", "failed", "permission denied", "image unusable", "interrupted", "current".
const char *outcome_name(device_outcome outcome);
// The failure's stable name ("timeout", "image_too_large"); null after a success or a skip.
const char *result_error_name(const device_result &result);
