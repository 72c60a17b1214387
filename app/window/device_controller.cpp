#include "device_controller.h"

#include "access_hint.h"
#include "device/device_lock.h"
#include "device/requests.h"
#include "support/safe_text.h"
#include "upgrade/device_history.h"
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

// The upgrade's stages and progress, passed on by the controller's signals.
class signalled_upgrade final : public device_upgrade_observer
{
  public:
    explicit signalled_upgrade(DeviceController *controller) : controller_(controller) {}
    void on_stage(upgrade_stage stage) override { emit controller_->stage_changed(stage); }
    void on_progress(int percent, uint64_t written, uint64_t total) override
    {
        emit controller_->progress(percent, qint64(written), qint64(total));
    }

  private:
    DeviceController *controller_;
};

// The file read once: the bytes checked are the bytes written, whatever happens to the file
// during the reboot; `sha256` gets their digest. False when it cannot be read: the procedure's
// own file checks then refuse it in their own words, before the device is touched.
bool read_image_file(const std::string &path, std::vector<uint8_t> *image, std::string *sha256)
{
    char reason[512];
    if (upgrade_read_image(path.c_str(), image, reason, sizeof reason) < 0)
        return false;
    const QByteArrayView bytes(image->data(), qsizetype(image->size()));
    *sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    return true;
}

// The listing of the device behind a held handle.
dev_listing listing_of(const dev_handle &handle)
{
    dev_listing listing{};
    listing.who = handle.who;
    listing.mode = handle.mode;
    return listing;
}

// The order for the device behind `held`, taken over, whose version the watch asked already
// (not asked again) and whose search after the upgrade asks the new one.
device_upgrade_order held_device_order(handle_owner held, const std::string &version)
{
    device_upgrade_order order;
    order.listing = listing_of(*held.get());
    order.opened = std::move(held);
    order.version_before_known = true;
    order.version_before = version;
    order.read_version_after = false;
    return order;
}

UpgradeOutcome outcome_of(const device_result &result)
{
    UpgradeOutcome outcome;
    outcome.upgraded = result.outcome == OUTCOME_UPGRADED;
    outcome.error = result.error;
    outcome.stage = result.stage;
    outcome.reason = QString::fromStdString(result.reason);
    outcome.left = result.left_in;
    return outcome;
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
    qRegisterMetaType<upgrade_left_in>();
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
    if (!dev_failed(device_ping(handle_.get())))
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
    char text[DEV_VERSION_MAX];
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
    if (!handle_) {
        UpgradeOutcome outcome;
        outcome.error = UPGRADE_ERR_NO_DEVICE;
        outcome.reason = NO_DEVICE_REASON;
        emit finished(outcome);
        return;
    }
    const std::string file = path.toStdString();
    std::vector<uint8_t> image;
    std::string sha256;
    const bool read = read_image_file(file, &image, &sha256);
    signalled_upgrade view(this);
    // The handle is taken over for good: closed whatever the result.
    device_upgrade_order order = held_device_order(std::move(handle_), held_version_);
    order.image = read ? image.data() : nullptr;
    order.image_size = uint64_t(image.size());
    order.image_path = file.c_str();
    order.observer = &view;
    const dev_identity who = order.listing.who;
    device_result started;
    started.listing = order.listing;
    started.version_before = held_version_;
    // A crash from here on leaves the row "interrupted".
    history_row begun = history_row_from(started);
    begun.image_path = file;
    const int64_t row = history_.begin(begun);
    const device_result result = device_upgrade(std::move(order));
    UpgradeOutcome outcome = outcome_of(result);
    // Another program holds it: let go of it untouched; the watch says "in use".
    if (result.cause.code != DEV_ERR_IN_USE)
        find_after_upgrade(who, &outcome);
    history_row done = history_row_from(result);
    done.image_path = file;
    done.image_sha256 = sha256;
    done.version_after = outcome.found ? held_version_ : std::string();
    done.outcome = outcome.upgraded ? "upgraded" : "failed";
    keep_upgrade_row(row, done);
    emit finished(outcome);
}

// The same device, not whichever comes first on the bus: another one may be plugged in. Where
// the upgrade left it is the upgrade's to say; this only takes hold of it again.
void DeviceController::find_after_upgrade(const dev_identity &who, UpgradeOutcome *outcome)
{
    handle_.reset(usb_init_identity(&who));
    if (!handle_)
        return;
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

void DeviceController::keep_upgrade_row(int64_t id, history_row row)
{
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
