#include "device_controller.h"

#include "access_hint.h"
#include "device/device_lock.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/safe_text.h"
#include "upgrade/image_file.h"

#include <QMetaObject>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace
{

const char *const NO_DEVICE_REASON = "the device went away before the upgrade started";

// Holds the device's advisory lock from before its first reset until the upgrade has ended.
class upgrade_lock
{
  public:
    explicit upgrade_lock(const char *location) : lock_(dev_lock_acquire(location, &holder_)) {}
    ~upgrade_lock() { dev_lock_release(lock_); }
    upgrade_lock(const upgrade_lock &) = delete;
    upgrade_lock &operator=(const upgrade_lock &) = delete;
    // The other process that holds it, or 0 (free, taken by us, or no lock file anywhere).
    pid_t other_holder() const { return lock_ ? 0 : (holder_ > 0 ? holder_ : 0); }

  private:
    pid_t holder_ = 0;
    dev_lock *lock_;
};

DevicePlace place_of(int mode)
{
    return mode == DEV_MODE_BOOT ? DevicePlace::Bootloader : DevicePlace::Application;
}

// The file read once: the bytes checked are the bytes written, whatever happens to the file
// during the reboot. A file that cannot be read goes to the procedure's own file checks, which
// refuse it in their own words before the device is touched.
int run_image_file(upgrade_job *job, dev_handle *handle, const std::string &path)
{
    std::vector<uint8_t> image;
    char reason[512];
    if (upgrade_read_image(path.c_str(), &image, reason, sizeof reason) < 0)
        return upgrade_run(job, handle, path.c_str());
    return upgrade_run_read(job, handle, image.data(), uint64_t(image.size()));
}

enum class Candidate { None, InUse, Free };

// The device a search would open (a bootloader before an application, as usb_init), among those
// whose lock no other program holds; found by the listing alone, without opening any.
Candidate free_candidate(dev_identity *who)
{
    enum { most = 16 };
    dev_listing listed[most];
    const int count = dev_list(listed, most);
    bool any_in_use = false;
    for (int mode : {DEV_MODE_BOOT, DEV_MODE_APP})
        for (int i = 0; i < count; ++i) {
            if (listed[i].mode != mode)
                continue;
            if (!claim_location(listed[i].who.location)) {
                any_in_use = true;
                continue;
            }
            *who = listed[i].who;
            return Candidate::Free;
        }
    return any_in_use ? Candidate::InUse : Candidate::None;
}

} // namespace

DeviceController::DeviceController(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<DeviceAbsence>();
    qRegisterMetaType<DeviceSeen>();
    qRegisterMetaType<UpgradeOutcome>();
    qRegisterMetaType<upgrade_stage>();
}

DeviceController::~DeviceController() = default;

void DeviceController::request_tick()
{
    if (tick_pending_.exchange(true))
        return;
    QMetaObject::invokeMethod(this, &DeviceController::tick, Qt::QueuedConnection);
}

void DeviceController::tick()
{
    tick_pending_.store(false);
    if (handle_ && !claim_device(handle_.get())) {
        stand_aside();
        return;
    }
    if (handle_ && standing_aside_) // released: whatever the other program did, look afresh
        handle_.reset();
    standing_aside_ = false;
    if (handle_)
        keep_alive();
    else
        look_for_device();
}

// Another program holds the device: the handle stays open but silent (no keep-alive, no read,
// no drain) until the lock is released.
void DeviceController::stand_aside()
{
    if (!standing_aside_)
        emit not_connected(DeviceAbsence::InUse);
    standing_aside_ = true;
}

// Only the outcome of the exchange matters, not the reply.
void DeviceController::keep_alive()
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    if (send_request(handle_.get(), build_mem_query, buf, &msg) >= 0)
        return;
    handle_.reset();
    emit lost();
}

void DeviceController::look_for_device()
{
    dev_identity who;
    const Candidate found = free_candidate(&who);
    if (found == Candidate::InUse) {
        emit not_connected(DeviceAbsence::InUse);
        return;
    }
    handle_.reset(found == Candidate::Free ? usb_init_identity(&who) : nullptr);
    if (!handle_) {
        emit not_connected(why_not_found());
        return;
    }
    if (!claim_device(handle_.get())) {
        handle_.reset();
        emit not_connected(DeviceAbsence::InUse);
        return;
    }
    access_hint_shown_ = false; // access came: the hint is due again should it go
    DeviceSeen seen;
    if (!read_version(&seen)) {
        emit not_connected(DeviceAbsence::Unanswered);
        return;
    }
    emit connected(seen);
}

bool DeviceController::read_version(DeviceSeen *seen)
{
    seen->mode = handle_->mode;
    if (handle_->mode == DEV_MODE_BOOT)
        return true;
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    if (send_request(handle_.get(), build_version_query, buf, &msg) < 0) {
        handle_.reset();
        return false;
    }
    char text[32];
    if (version_from_reply(&msg, text, sizeof text) < 0) {
        std::puts("device data does not have version string");
        std::fflush(stdout);
        return true;
    }
    seen->has_version = true;
    seen->version = device_text_for_title(text);
    return true;
}

// Nothing opened: either nothing is there, or this user may not open what is.
DeviceAbsence DeviceController::why_not_found()
{
    dev_listing denied;
    if (!find_denied_device(&denied))
        return DeviceAbsence::Absent;
    if (!access_hint_shown_) // once, not on every tick
        write_access_hint(&denied);
    access_hint_shown_ = true;
    return DeviceAbsence::NoPermission;
}

void DeviceController::upgrade(const QString &path)
{
    UpgradeOutcome outcome;
    if (!handle_) {
        outcome.error = UPGRADE_ERR_NO_DEVICE;
        outcome.reason = NO_DEVICE_REASON;
        emit finished(outcome);
        return;
    }
    const dev_identity who = handle_->who;
    upgrade_lock lock(who.location);
    if (lock.other_holder()) {
        outcome.error = UPGRADE_ERR_NO_DEVICE;
        // Another program upgrades it: let go of it untouched; the watch says "in use".
        outcome.reason =
            QStringLiteral("the device is in use by process %1").arg(lock.other_holder());
        outcome.left = place_of(handle_->mode);
        handle_.reset();
        emit finished(outcome);
        return;
    }
    upgrade_job job;
    upgrade_job_init(&job, this, update_progress_bar);
    job.on_stage = report_stage;
    job.observer = this;
    job_ = &job;
    const std::string file = path.toStdString();
    // The job takes the handle over for good and closes it, whatever the result.
    outcome.result = run_image_file(&job, handle_.release(), file);
    job_ = nullptr;
    outcome.error = job.error;
    outcome.stage = job.stage;
    outcome.reason = QString::fromUtf8(job.reason);
    find_after_upgrade(who, &outcome);
    emit finished(outcome);
}

// The same device, not whichever comes first on the bus: another one may be plugged in.
void DeviceController::find_after_upgrade(const dev_identity &who, UpgradeOutcome *outcome)
{
    handle_.reset(usb_init_identity(&who));
    if (!handle_)
        return;
    outcome->left = place_of(handle_->mode);
    if (!claim_device(handle_.get())) {
        handle_.reset();
        return;
    }
    outcome->found = read_version(&outcome->device);
}

void update_progress_bar(int percent, void *context)
{
    auto *controller = static_cast<DeviceController *>(context);
    const qint64 total = controller->job_ ? qint64(controller->job_->image_size) : 0;
    emit controller->progress(percent, total * percent / 100, total);
}

void report_stage(upgrade_job *job, upgrade_stage stage)
{
    emit static_cast<DeviceController *>(job->observer)->stage_changed(stage);
}

QString device_text_for_title(const char *utf8)
{
    return QString::fromStdString(safe_text(utf8));
}

bool claim_location(const char *location)
{
    const pid_t holder = dev_lock_holder(location);
    return holder == 0 || holder == getpid(); // our own upgrade holds it while it follows it
}

bool claim_device(const dev_handle *device)
{
    return claim_location(device->who.location);
}
