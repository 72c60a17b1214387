#include "device_controller.h"

#include "access_hint.h"
#include "device/device_lock.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/clock.h"
#include "support/safe_text.h"
#include "upgrade/image_file.h"

#include <QCryptographicHash>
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
// refuse it in their own words before the device is touched. `sha256` gets the bytes' digest.
int run_image_file(upgrade_job *job, dev_handle *handle, const std::string &path,
                   std::string *sha256)
{
    std::vector<uint8_t> image;
    char reason[512];
    if (upgrade_read_image(path.c_str(), &image, reason, sizeof reason) < 0)
        return upgrade_run(job, handle, path.c_str());
    const QByteArrayView bytes(image.data(), qsizetype(image.size()));
    *sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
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

DeviceController::DeviceController(QObject *parent)
    : QObject(parent), history_(history_choose_path(std::string()), "pell-x2-upgrader")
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
    seen.last_upgrade = last_upgrade_line();
    emit connected(seen);
}

bool DeviceController::read_version(DeviceSeen *seen)
{
    seen->mode = handle_->mode;
    held_version_.clear();
    if (handle_->mode == DEV_MODE_BOOT)
        return true;
    char text[32];
    const dev_version_reply reply = device_version(handle_.get(), text, sizeof text);
    if (dev_failed(reply.error)) {
        handle_.reset();
        return false;
    }
    if (!reply.has_version) {
        std::puts("device data does not have version string");
        std::fflush(stdout);
        return true;
    }
    seen->has_version = true;
    seen->version = device_text_for_title(text);
    held_version_ = text;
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
    job.device = who;
    job_ = &job;
    const std::string file = path.toStdString();
    const int64_t started_us = clock_now_us();
    std::string sha256;
    // A crash from here on leaves the row "interrupted".
    const int64_t row = history_.begin(history_row_of(job, file));
    // The job takes the handle over for good and closes it, whatever the result.
    outcome.result = run_image_file(&job, handle_.release(), file, &sha256);
    job_ = nullptr;
    outcome.error = job.error;
    outcome.stage = job.stage;
    outcome.reason = QString::fromUtf8(job.reason);
    const std::string before = held_version_;
    find_after_upgrade(who, &outcome);
    history_row done = history_row_of(job, file);
    done.version_before = before;
    done.image_sha256 = sha256;
    done.seconds = double(clock_now_us() - started_us) / 1e6;
    keep_upgrade_row(row, outcome, done);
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

QString DeviceController::last_upgrade_line()
{
    history_row row;
    if (!history_.last_upgrade(handle_->who.serial, handle_->who.location, &row))
        return QString();
    return last_upgrade_text(row);
}

history_row DeviceController::history_row_of(const upgrade_job &job, const std::string &path) const
{
    history_row row;
    row.location = job.device.location;
    row.serial = job.device.serial;
    row.version_before = held_version_;
    row.image_path = path;
    row.image_size = job.image_size > 0 ? int64_t(job.image_size) : -1;
    row.stage = upgrade_stage_name(job.stage);
    const char *error = upgrade_failure_name(job.error, job.cause);
    row.error = error ? error : "";
    row.reason = job.reason;
    history_set_flash(&row, job.flash);
    return row;
}

void DeviceController::keep_upgrade_row(int64_t id, const UpgradeOutcome &outcome, history_row row)
{
    row.version_after = outcome.found ? held_version_ : std::string();
    row.outcome = outcome.result >= 0 ? "upgraded" : "failed";
    row.left_in = outcome.left == DevicePlace::Application   ? "application"
                  : outcome.left == DevicePlace::Bootloader ? "bootloader"
                                                            : "unknown";
    history_.complete(id, row);
    report_history_fault();
}

// Said once on standard error, as the window's other diagnostics; the upgrade is not changed.
void DeviceController::report_history_fault()
{
    const std::string notice = history_.take_notice();
    if (!notice.empty())
        std::fprintf(stderr, "pell-x2-upgrader: the upgrade history %s\n", safe_text(notice).c_str());
    const std::string fault = history_.take_fault();
    if (!fault.empty())
        std::fprintf(stderr, "pell-x2-upgrader: the upgrade history could not keep this upgrade: %s\n",
                     safe_text(fault).c_str());
}

QString last_upgrade_text(const history_row &row)
{
    // "2026-12-17T10:31:02Z" to the minute, as the window says it.
    QString when = QString::fromStdString(row.started.substr(0, 16));
    if (when.size() > 10)
        when[10] = ' ';
    const auto shown = [](const std::string &text) {
        return text.empty() ? QStringLiteral("an unknown version")
                            : QString::fromStdString(safe_text(text));
    };
    return QStringLiteral("Last upgraded %1 from %2 to %3")
        .arg(when, shown(row.version_before), shown(row.version_after));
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
