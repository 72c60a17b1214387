#include "cli_run.h"

#include "cli.h"
#include "cli_bus.h"
#include "device/requests.h"
#include "support/console.h"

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
    const std::atomic<bool> *abort = nullptr; // stops the write when raised (null: never)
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

void fail_before_upgrade(device_result *result, device_outcome outcome, const std::string &reason)
{
    result->outcome = outcome;
    result->reason = reason;
}

// The version of the application that the upgrade left running, once it is back.
std::string version_after(const dev_identity &who)
{
    return version_and_close(wait_for_identity(DEV_MODE_APP, application_wait_s, &who, nullptr));
}

// Opens the device, reads its version, upgrades it and reads the version again.
void upgrade_one(const image_info &image, FILE *trace, job_context context,
                 device_result *result)
{
    console_scope scope(trace);
    const dev_listing &listing = result->listing;
    if (listing.access_denied) {
        fail_before_upgrade(result, OUTCOME_DENIED, "permission denied: this user may not open " +
                                                        std::string(listing.path));
        return;
    }
    dev_handle *handle = usb_init_identity(&listing.who);
    if (!handle) {
        fail_before_upgrade(result, OUTCOME_FAILED, "the device could not be opened");
        return;
    }
    if (handle->mode == DEV_MODE_APP) {
        char text[CLI_VERSION_MAX];
        if (device_version(handle, text, sizeof text) >= 0)
            result->version_before = text;
    }
    upgrade_job job;
    upgrade_job_init(&job, &context, forward_progress);
    job.console = trace;
    job.observer = &context;
    job.on_stage = forward_stage;
    job.abort_requested = context.abort;
    const int status =
        upgrade_run_image(&job, handle, image.bytes.data(), uint64_t(image.bytes.size()));
    result->stage = job.stage;
    if (status < 0) {
        result->outcome = status == -9 ? OUTCOME_IMAGE_UNUSABLE : OUTCOME_FAILED;
        result->reason = job.reason[0] ? job.reason : "the upgrade failed";
        return;
    }
    result->outcome = OUTCOME_UPGRADED;
    result->version_after = version_after(job.device);
}

void timed_upgrade(const image_info &image, FILE *trace, job_context context,
                   device_result *result)
{
    const auto start = std::chrono::steady_clock::now();
    upgrade_one(image, trace, context, result);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    result->seconds = spent.count();
    if (context.observer)
        context.observer->on_finished(context.index, *result);
}

} // namespace

void run_upgrade_one(const image_info &image, FILE *trace, upgrade_observer *observer,
                     size_t index, const std::atomic<bool> *abort, device_result *result)
{
    timed_upgrade(image, trace, job_context{observer, index, abort}, result);
}

std::vector<device_result> run_upgrades(const std::vector<dev_listing> &devices,
                                        const image_info &image, FILE *trace,
                                        upgrade_observer *observer)
{
    std::vector<device_result> results(devices.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
        results[i].listing = devices[i];
        threads.emplace_back(timed_upgrade, std::cref(image), trace, job_context{observer, i},
                             &results[i]);
    }
    for (std::thread &thread : threads)
        thread.join();
    return results;
}

int outcome_status(device_outcome outcome)
{
    switch (outcome) {
    case OUTCOME_UPGRADED:
        return CLI_OK;
    case OUTCOME_FAILED:
        return CLI_UPGRADE_FAILED;
    case OUTCOME_DENIED:
        return CLI_PERMISSION;
    case OUTCOME_IMAGE_UNUSABLE:
        return CLI_IMAGE_UNUSABLE;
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
    }
    return "failed";
}
