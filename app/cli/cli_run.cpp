/*
 * Runs firmware upgrades on one or several devices and turns their outcomes into exit statuses. A
 * batch gets one result slot and one thread per listed device, and returns once the threads are
 * joined. Each thread wraps the shared observer and gate in a per-device adapter, so callbacks
 * carry the device's index, then hands over to the same single-device path that other callers can
 * use directly. Threads share the image, trace, observer and gate, but each writes only its own
 * result.
 */
#include "cli_run.h"

#include "cli.h"
#include "cli_signals.h"

#include <thread>

namespace
{

// One device's upgrade as the command line runs it: told by its place in the list, and
// passing the signal gate before its first reset.
class cli_job final : public device_upgrade_observer
{
  public:
    cli_job(upgrade_observer *observer, size_t index, upgrade_gate *gate)
        : observer_(observer), index_(index), gate_(gate)
    {
    }
    void on_stage(upgrade_stage stage) override
    {
        if (observer_)
            observer_->on_stage(index_, stage);
    }
    void on_progress(int percent, uint64_t, uint64_t) override
    {
        if (observer_)
            observer_->on_progress(index_, percent);
    }
    // Without a gate the upgrade may start at once; with one, a false return from enter refuses
    // the start.
    bool may_start() override { return !gate_ || gate_->enter(index_); }

  private:
    upgrade_observer *observer_;
    size_t index_;
    upgrade_gate *gate_;
};

void upgrade_listed(const image_info &image, FILE *trace, upgrade_observer *observer,
                    size_t index, upgrade_gate *gate, const std::string &expect_version,
                    device_result *result)
{
    // The job lives on this thread's stack and is lent by pointer for the duration of the call
    // below.
    cli_job job(observer, index, gate);
    *result = cli_upgrade_device(result->listing, image, trace, &job,
                                 gate ? cli_abort_flag() : nullptr, expect_version);
    // Leaving must follow the assignment above, because another thread may read the result as soon
    // as the gate reports this upgrade gone.
    if (gate)
        gate->leave(index); // its result is complete
    if (observer)
        observer->on_finished(index, *result);
}

// The command line's words for a device whose upgrade a second signal aborted.
void word_as_cli(device_result *result)
{
    // An interruption while still in the starting stage keeps the reason it already has, since the
    // bootloader wording applies only to later stages.
    if (result->outcome == OUTCOME_INTERRUPTED && result->stage != UPGRADE_STAGE_STARTING)
        result->reason = "aborted by a second signal: the device waits in its bootloader; a "
                         "later upgrade recovers it";
}

} // namespace

device_result cli_upgrade_device(const dev_listing &listing, const image_info &image, FILE *trace,
                                 device_upgrade_observer *observer,
                                 const std::atomic<bool> *abort, const std::string &expect_version)
{
    device_upgrade_order order;
    order.listing = listing;
    // The order borrows the image bytes, so `image` must stay alive and unchanged until
    // device_upgrade returns.
    order.image = image.bytes.data();
    order.image_size = uint64_t(image.bytes.size());
    order.console = trace;
    order.observer = observer;
    order.abort = abort;
    order.expect_version = expect_version;
    device_result result = device_upgrade(std::move(order));
    word_as_cli(&result);
    return result;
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
    // Sizing comes first because each thread keeps a pointer to its element; resizing the vector
    // while they run would leave those pointers dangling.
    results->assign(devices.size(), device_result{});
    for (size_t i = 0; i < devices.size(); ++i)
        (*results)[i].listing = devices[i];
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::cref passes the image and version by reference;
    // the joins below keep both valid.
    for (size_t i = 0; i < devices.size(); ++i)
        threads.emplace_back(upgrade_listed, std::cref(image), trace, observer, i, gate,
                             std::cref(expect_version), &(*results)[i]);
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
    // Reached only by a value outside the cases above, which counts as a failure.
    return CLI_UPGRADE_FAILED;
}
