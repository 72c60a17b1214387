// An upgrade job's bookkeeping: its start, the names of its stages and of where it left the
// device, and the check of an image file before any device is touched.
#include "upgrade/upgrade.h"

#include "support/file_util.h"

#include <cstdio>

void upgrade_job_init(upgrade_job *job, void *context, progress_cb progress)
{
    *job = upgrade_job{};
    job->context = context;
    job->progress = progress;
    job->procedure = "firmware_upgrade";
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

