// An upgrade job's bookkeeping: its start, the names of its stages and of where it left the
// device, and the check of an image file before any device is touched.
#include "upgrade/upgrade.h"

#include "support/file_util.h"

#include <cstdio>

// Overwrites the whole job, so observer, console and abort settings must be filled in after this
// call, or they are lost. The zeroed enums read as the starting stage, UPGRADE_OK and an unknown
// resting place, because those enumerators are 0.
void upgrade_job_init(upgrade_job *job, void *context, progress_cb progress)
{
    *job = upgrade_job{};
    job->context = context;
    job->progress = progress;
    job->procedure = "firmware_upgrade";
}

// Both `size` and `reason` are written without a null check. `*size` is cleared first, so it stays
// 0 on each failure path.
int upgrade_check_file(const char *path, uint64_t *size, char *reason, size_t reason_size)
{
    *size = 0;
    if (!path) {
        snprintf(reason, reason_size, "no image file given");
        return -9;
    }
    // Kept signed so that a negative result, meaning failure, stays distinct from a length of 0.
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
    // Clears text left by an earlier check in a reused buffer. This write ignores `reason_size`,
    // so the buffer needs room for at least one byte.
    reason[0] = '\0';
    return 0;
}

const char *upgrade_left_in_name(upgrade_left_in where)
{
    switch (where) {
    case UPGRADE_LEFT_APPLICATION:
        return "application";
    case UPGRADE_LEFT_BOOTLOADER:
        return "bootloader";
    case UPGRADE_LEFT_UNKNOWN:
        break;
    }
    return "unknown";
}

const char *upgrade_stage_name(upgrade_stage stage)
{
    // Without a default case, compilers can warn when a new stage has no name here. A value
    // outside the enum falls through to "unknown".
    switch (stage) {
    case UPGRADE_STAGE_STARTING:
        return "starting";
    case UPGRADE_STAGE_REBOOTING:
        return "rebooting";
    case UPGRADE_STAGE_CHECKING:
        return "checking";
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


const char *upgrade_error_name(upgrade_error error)
{
    switch (error) {
    case UPGRADE_OK:
        return "ok";
    case UPGRADE_ERR_NO_DEVICE:
        return "no_device";
    case UPGRADE_ERR_REBOOT:
        return "reboot_failed";
    case UPGRADE_ERR_BOOTLOADER_LOST:
        return "bootloader_lost";
    case UPGRADE_ERR_NOT_FOLLOWED:
        return "not_followed";
    case UPGRADE_ERR_NO_FILE:
        return "no_file";
    case UPGRADE_ERR_FILE:
        return "file_unreadable";
    case UPGRADE_ERR_EMPTY_IMAGE:
        return "empty_image";
    case UPGRADE_ERR_NO_GEOMETRY:
        return "no_geometry";
    case UPGRADE_ERR_IMAGE_TOO_LARGE:
        return "image_too_large";
    case UPGRADE_ERR_IMAGE_NOT_PAGED:
        return "image_not_paged";
    case UPGRADE_ERR_PAGE_TOO_LARGE:
        return "page_too_large";
    case UPGRADE_ERR_WRITE:
        return "write_failed";
    case UPGRADE_ERR_VERIFY:
        return "verify_failed";
    case UPGRADE_ERR_APPLICATION_LOST:
        return "application_lost";
    case UPGRADE_ERR_DONE:
        return "done_failed";
    case UPGRADE_ERR_ABORTED:
        return "aborted";
    case UPGRADE_ERR_WRONG_VERSION:
        return "wrong_version";
    }
    return "unknown";
}

const char *upgrade_failure_name(upgrade_error error, dev_error cause)
{
    // The cause is tested before `error`: UPGRADE_ERR_WRITE with a failed cause yields the cause's
    // name, and without one "write_failed".
    if (dev_failed(cause))
        return dev_error_name(cause.code);
    // Success must be caught here, since upgrade_error_name would return "ok" instead of null.
    return error == UPGRADE_OK ? nullptr : upgrade_error_name(error);
}
