#include "cli_run.h"

#include "cli.h"
#include "cli_bus.h"
#include "cli_signals.h"
#include "device/device_lock.h"
#include "device/requests.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/log.h"

#include <chrono>
#include <thread>

namespace
{

// The new application may still be starting when the upgrade returns.
constexpr int application_wait_s = 5;

// What an upgrade's callbacks need to tell the observer which device they are about.
struct job_context {
    upgrade_observer *observer;
    size_t index;
    upgrade_gate *gate;                       // null: no signal handling
    const std::atomic<bool> *abort = nullptr; // without a gate: stops the write when raised
    const std::string *expect_version = nullptr; // null or empty: any version will do
};

// The device's lock for the life of the object; none when the device has no location.
class held_lock
{
  public:
    explicit held_lock(const dev_listing &listing)
        : lock_(dev_lock_acquire(listing.who.location, &holder_))
    {
        if (!lock_ && listing.who.location[0] && holder_ < 0)
            PELL_LOG(2, "no lock file could be made for %s: upgrading it unguarded\n",
                     listing.who.location);
    }
    ~held_lock() { dev_lock_release(lock_); }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
    // Another process holds it: its number (0 when it cannot be told), else -1.
    pid_t busy_with() const { return lock_ || holder_ < 0 ? -1 : holder_; }

  private:
    pid_t holder_ = -1;
    dev_lock *lock_;
};

void forward_progress(int percent, void *context)
{
    auto *job = static_cast<job_context *>(context);
    if (job->observer)
        job->observer->on_progress(job->index, percent);
}

void forward_stage(upgrade_job *job, upgrade_stage stage)
{
    auto *context = static_cast<job_context *>(job->observer);
    if (context->observer)
        context->observer->on_stage(context->index, stage);
}

void fail_before_upgrade(device_result *result, device_outcome outcome, const std::string &reason,
                         upgrade_error error, dev_error_code cause = DEV_OK)
{
    result->outcome = outcome;
    result->reason = reason;
    result->error = error;
    result->cause = dev_error_of(cause);
}

const std::string &expected_of(const job_context &context)
{
    static const std::string any;
    return context.expect_version ? *context.expect_version : any;
}

// A device that runs the expected version already is left alone: no reboot, no write.
bool runs_expected(const job_context &context, device_result *result)
{
    const std::string &expected = expected_of(context);
    if (expected.empty() || result->version_before != expected)
        return false;
    result->outcome = OUTCOME_CURRENT;
    result->version_after = expected;
    result->reason = "already " + expected;
    return true;
}

// An upgrade that leaves another version than the expected one failed all the same.
void check_version_after(const job_context &context, device_result *result)
{
    const std::string &expected = expected_of(context);
    if (result->outcome != OUTCOME_UPGRADED || expected.empty() || result->version_after == expected)
        return;
    const std::string runs =
        result->version_after.empty() ? "an unknown version" : result->version_after;
    fail_before_upgrade(result, OUTCOME_FAILED, "runs " + runs + ", expected " + expected,
                        UPGRADE_ERR_WRONG_VERSION);
}

// The version of the application that the upgrade left running, once it is back.
std::string version_after(const dev_identity &who)
{
    return version_and_close(wait_for_identity(DEV_MODE_APP, application_wait_s, &who, nullptr));
}

std::string version_before(dev_handle *handle)
{
    char text[CLI_VERSION_MAX];
    if (handle->mode == DEV_MODE_APP && device_version(handle, text, sizeof text) >= 0)
        return text;
    return std::string();
}

void record_upgrade(const upgrade_job &job, int status, device_result *result)
{
    result->stage = job.stage;
    result->left_in = job.left_in;
    result->error = job.error;
    result->cause = job.cause;
    result->flash = job.flash;
    if (status >= 0) {
        result->outcome = OUTCOME_UPGRADED;
        result->version_after = version_after(job.device);
    } else if (job.error == UPGRADE_ERR_ABORTED) {
        result->outcome = OUTCOME_INTERRUPTED;
        result->reason = "aborted by a second signal: the device waits in its bootloader; a "
                         "later upgrade recovers it";
    } else {
        result->outcome = status == -9 ? OUTCOME_IMAGE_UNUSABLE : OUTCOME_FAILED;
        result->reason = job.reason[0] ? job.reason : "the upgrade failed";
    }
}

// Upgrades the device behind `handle` (taken over) once it is past the gate.
void upgrade_opened(const image_info &image, FILE *trace, job_context context,
                    dev_handle *handle, device_result *result)
{
    result->version_before = version_before(handle);
    if (runs_expected(context, result)) {
        handle->close(handle);
        return;
    }
    if (context.gate && !context.gate->enter(context.index)) {
        handle->close(handle);
        fail_before_upgrade(result, OUTCOME_INTERRUPTED,
                            "interrupted before its first reset: the device was left as it was",
                            UPGRADE_ERR_ABORTED);
        return;
    }
    upgrade_job job;
    upgrade_job_init(&job, &context, forward_progress);
    job.console = trace;
    job.observer = &context;
    job.on_stage = forward_stage;
    job.abort_requested = context.gate ? cli_abort_flag() : context.abort;
    const int status =
        upgrade_run_read(&job, handle, image.bytes.data(), uint64_t(image.bytes.size()));
    record_upgrade(job, status, result);
    check_version_after(context, result);
}

// Locks and opens the device, reads its version, upgrades it and reads the version again.
void upgrade_one(const image_info &image, FILE *trace, job_context context,
                 device_result *result)
{
    console_scope scope(trace);
    const dev_listing &listing = result->listing;
    result->left_in =
        listing.mode == DEV_MODE_BOOT ? UPGRADE_LEFT_BOOTLOADER : UPGRADE_LEFT_APPLICATION;
    if (listing.access_denied) {
        fail_before_upgrade(result, OUTCOME_DENIED,
                            "permission denied: this user may not open " +
                                std::string(listing.path),
                            UPGRADE_ERR_NO_DEVICE, DEV_ERR_NO_PERMISSION);
        return;
    }
    // Taken before the device is even opened: another program's exchange must not be disturbed.
    const held_lock lock(listing);
    if (lock.busy_with() >= 0) {
        fail_before_upgrade(result, OUTCOME_FAILED,
                            lock.busy_with() > 0
                                ? "in use by process " + std::to_string(lock.busy_with())
                                : std::string("in use by another process"),
                            UPGRADE_ERR_NO_DEVICE, DEV_ERR_IN_USE);
        return;
    }
    dev_handle *handle = usb_init_identity(&listing.who);
    if (!handle) {
        fail_before_upgrade(result, OUTCOME_FAILED, "the device could not be opened",
                            UPGRADE_ERR_NO_DEVICE, DEV_ERR_NOT_FOUND);
        return;
    }
    result->opened = true;
    upgrade_opened(image, trace, context, handle, result);
}

void timed_upgrade(const image_info &image, FILE *trace, job_context context, device_result *result)
{
    const int64_t start = clock_now_us(); // the upgrade's own clock: its pauses are on it
    upgrade_one(image, trace, context, result);
    const double spent_s = double(clock_now_us() - start) / 1e6;
    result->seconds = spent_s;
    if (context.gate)
        context.gate->leave(context.index); // its result is complete
    if (context.observer)
        context.observer->on_finished(context.index, *result);
}

} // namespace

void run_upgrade_one(const image_info &image, FILE *trace, upgrade_observer *observer,
                     size_t index, const std::atomic<bool> *abort, device_result *result)
{
    timed_upgrade(image, trace, job_context{observer, index, nullptr, abort}, result);
}

std::vector<device_result> run_upgrades(const std::vector<dev_listing> &devices,
                                        const image_info &image, FILE *trace,
                                        upgrade_observer *observer, upgrade_gate *gate,
                                        const std::string &expect_version)
{
    std::vector<device_result> results;
    run_upgrades_into(devices, image, trace, observer, gate, &results, expect_version);
    return results;
}

void run_upgrades_into(const std::vector<dev_listing> &devices, const image_info &image,
                       FILE *trace, upgrade_observer *observer, upgrade_gate *gate,
                       std::vector<device_result> *results, const std::string &expect_version)
{
    results->assign(devices.size(), device_result{});
    for (size_t i = 0; i < devices.size(); ++i)
        (*results)[i].listing = devices[i];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i)
        threads.emplace_back(timed_upgrade, std::cref(image), trace,
                             job_context{observer, i, gate, nullptr, &expect_version},
                             &(*results)[i]);
    for (std::thread &thread : threads)
        thread.join();
}

int outcome_status(device_outcome outcome)
{
    switch (outcome) {
    case OUTCOME_UPGRADED:
    case OUTCOME_CURRENT:
        return CLI_OK;
    case OUTCOME_FAILED:
        return CLI_UPGRADE_FAILED;
    case OUTCOME_DENIED:
        return CLI_PERMISSION;
    case OUTCOME_IMAGE_UNUSABLE:
        return CLI_IMAGE_UNUSABLE;
    case OUTCOME_INTERRUPTED:
        return CLI_UPGRADE_FAILED;
    }
    return CLI_UPGRADE_FAILED;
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
    // Kept from starting by a signal, with nothing recorded by its thread.
    return upgrade_error_name(result.outcome == OUTCOME_INTERRUPTED ? UPGRADE_ERR_ABORTED
                                                                    : UPGRADE_ERR_NO_DEVICE);
}
