// The history's row of one device's upgrade, for every front end that keeps device_upgrade's
// results: one place that says which column takes what. Inline: a program that links the
// history links the upgrade too, and neither library needs the other.
#pragma once

#include "upgrade/device_upgrade.h"
#include "upgrade/history.h"

// The row of `result`: the device, the versions, the outcome and the failure, the stage, where
// it was left, the time and the geometry. The image's path and digest are the caller's to add;
// its size is the one the upgrade read, -1 when none.
inline history_row history_row_from(const device_result &result)
{
    history_row row;
    row.location = result.listing.who.location;
    row.serial = result.listing.who.serial;
    row.version_before = result.version_before;
    row.version_after = result.version_after;
    row.image_size = result.image_size > 0 ? int64_t(result.image_size) : -1;
    row.outcome = outcome_name(result.outcome);
    const char *error = result_error_name(result);
    row.error = error ? error : "";
    row.reason = result.reason;
    row.stage = upgrade_stage_name(result.stage);
    row.left_in = upgrade_left_in_name(result.left_in);
    row.seconds = result.seconds;
    history_set_flash(&row, result.flash);
    return row;
}
