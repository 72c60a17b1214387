#include "upgrade/device_upgrade.h"

#include "device/device_lock.h"
#include "device/requests.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/log.h"

#include <string>

namespace
{

// The new application may still be starting when the procedure returns.
constexpr int application_wait_s = 5;

void fail_before_upgrade(device_result *result, device_outcome outcome, const std::string &reason,
                         upgrade_error error, dev_error cause = dev_error_of(DEV_OK))
{
    result->outcome = outcome;
    result->reason = reason;
    result->error = error;
    result->cause = cause;
}

// The version the application behind `handle` tells; empty for a bootloader or no answer.
std::string version_of(dev_handle *handle)
{
    if (!handle || handle->mode != DEV_MODE_APP)
        return std::string();
    char text[DEV_VERSION_MAX];
    const dev_version_reply reply = device_version(handle, text, sizeof text);
    return !dev_failed(reply.error) && reply.has_version ? std::string(text) : std::string();
}

// The version of the application that the upgrade left running, once it is back.
std::string version_after(const dev_identity &who)
{
    const handle_owner back(wait_for_identity(DEV_MODE_APP, application_wait_s, &who, nullptr));
    return version_of(back.get());
}

// The order's observer behind the procedure's two callbacks.
struct observed_job {
    device_upgrade_observer *observer;
    uint64_t image_size;
};

void forward_progress(int percent, void *context)
{
    const auto *observed = static_cast<const observed_job *>(context);
    if (observed->observer)
        observed->observer->on_progress(percent, observed->image_size * uint64_t(percent) / 100,
                                        observed->image_size);
}

void forward_stage(upgrade_job *job, upgrade_stage stage)
{
    const auto *observed = static_cast<const observed_job *>(job->context);
    if (observed->observer)
        observed->observer->on_stage(stage);
}

// Another process holds the device's lock: nothing was sent to it.
bool refuse_in_use(const dev_lock_owner &lock, device_result *result)
{
    const pid_t holder = lock.busy_with();
    if (holder < 0)
        return false;
    fail_before_upgrade(result, OUTCOME_FAILED,
                        holder > 0 ? "in use by process " + std::to_string(holder)
                                   : std::string("in use by another process"),
                        UPGRADE_ERR_NO_DEVICE, dev_error_of(DEV_ERR_IN_USE));
    return true;
}

// The handle the order gave, else the device opened by its identity; empty after a failure.
handle_owner open_device(device_upgrade_order &order, device_result *result)
{
    if (order.opened)
        return std::move(order.opened);
    dev_error failure = dev_error_of(DEV_ERR_NOT_FOUND);
    handle_owner handle(usb_init_identity(&order.listing.who, &failure));
    if (!handle)
        fail_before_upgrade(result, OUTCOME_FAILED, "the device could not be opened",
                            UPGRADE_ERR_NO_DEVICE, failure);
    return handle;
}

// A device that runs the expected version already is left alone: no reboot, no write.
bool runs_expected(const device_upgrade_order &order, device_result *result)
{
    const std::string &expected = order.expect_version;
    if (expected.empty() || result->version_before != expected)
        return false;
    result->outcome = OUTCOME_CURRENT;
    result->version_after = expected;
    result->reason = "already " + expected;
    return true;
}

// An upgrade that leaves another version than the expected one failed all the same.
void check_version_after(const device_upgrade_order &order, device_result *result)
{
    const std::string &expected = order.expect_version;
    if (result->outcome != OUTCOME_UPGRADED || expected.empty() ||
        result->version_after == expected)
        return;
    const std::string runs =
        result->version_after.empty() ? "an unknown version" : result->version_after;
    fail_before_upgrade(result, OUTCOME_FAILED, "runs " + runs + ", expected " + expected,
                        UPGRADE_ERR_WRONG_VERSION);
}

void take_job(const upgrade_job &job, int status, device_result *result)
{
    result->stage = job.stage;
    result->left_in = job.left_in;
    result->error = job.error;
    result->cause = job.cause;
    result->flash = job.flash;
    result->image_size = job.image_size;
    if (status >= 0) {
        result->outcome = OUTCOME_UPGRADED;
        return;
    }
    result->outcome = job.error == UPGRADE_ERR_ABORTED ? OUTCOME_INTERRUPTED
                      : status == -9                   ? OUTCOME_IMAGE_UNUSABLE
                                                       : OUTCOME_FAILED;
    result->reason = job.reason[0] ? job.reason : "the upgrade failed";
}

// The procedure on the device held by `handle` (taken over), once the observer lets it start.
void run_procedure(device_upgrade_order &order, handle_owner handle, device_result *result)
{
    device_upgrade_observer *observer = order.observer;
    if (observer && !observer->may_start()) {
        fail_before_upgrade(result, OUTCOME_INTERRUPTED,
                            "interrupted before its first reset: the device was left as it was",
                            UPGRADE_ERR_ABORTED);
        return;
    }
    observed_job observed{observer, order.image ? order.image_size : 0};
    upgrade_job job;
    upgrade_job_init(&job, &observed, forward_progress);
    job.console = console();
    job.on_stage = forward_stage;
    job.abort_requested = order.abort;
    const int status = order.image ? upgrade_run_read(&job, handle.release(), order.image,
                                                      order.image_size)
                                   : upgrade_run(&job, handle.release(), order.image_path);
    take_job(job, status, result);
    if (result->outcome == OUTCOME_UPGRADED && order.read_version_after)
        result->version_after = version_after(job.device);
    check_version_after(order, result);
}

// Everything of one upgrade after its start is noted: lock, open, versions, procedure.
void upgrade_listed(device_upgrade_order &order, device_result *result)
{
    const dev_listing &listing = order.listing;
    if (listing.access_denied && !order.opened) {
        fail_before_upgrade(result, OUTCOME_DENIED,
                            "permission denied: this user may not open " + std::string(listing.path),
                            UPGRADE_ERR_NO_DEVICE, dev_error_of(DEV_ERR_NO_PERMISSION));
        return;
    }
    // Taken before the device is even opened: another program's exchange must not be disturbed.
    const dev_lock_owner lock(listing.who.location);
    if (refuse_in_use(lock, result))
        return;
    if (lock.unguarded() && listing.who.location[0])
        PELL_LOG(2, "no lock file could be made for %s: upgrading it unguarded\n",
                 listing.who.location);
    handle_owner handle = open_device(order, result);
    if (!handle)
        return;
    result->opened = true;
    result->version_before =
        order.version_before_known ? order.version_before : version_of(handle.get());
    if (runs_expected(order, result))
        return;
    run_procedure(order, std::move(handle), result);
}

} // namespace

device_result device_upgrade(device_upgrade_order order)
{
    const int64_t start = clock_now_us(); // the upgrade's own clock: its pauses are on it
    console_scope scope(order.console ? order.console : console());
    device_result result;
    result.listing = order.listing;
    result.left_in =
        order.listing.mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
    upgrade_listed(order, &result);
    result.seconds = double(clock_now_us() - start) / 1e6;
    return result;
}

const char *outcome_name(device_outcome outcome)
{
    switch (outcome) {
    case OUTCOME_UPGRADED:
        return "upgraded";
    case OUTCOME_FAILED:
        return "failed";
    case OUTCOME_DENIED:
        return "permission denied";
    case OUTCOME_IMAGE_UNUSABLE:
        return "image unusable";
    case OUTCOME_INTERRUPTED:
        return "interrupted";
    case OUTCOME_CURRENT:
        return "current";
    }
    return "failed";
}

const char *result_error_name(const device_result &result)
{
    if (result.outcome == OUTCOME_UPGRADED || result.outcome == OUTCOME_CURRENT)
        return nullptr;
    const char *name = upgrade_failure_name(result.error, result.cause);
    if (name)
        return name;
    // Kept from starting, with nothing recorded by the upgrade.
    return upgrade_error_name(result.outcome == OUTCOME_INTERRUPTED ? UPGRADE_ERR_ABORTED
                                                                    : UPGRADE_ERR_NO_DEVICE);
}
