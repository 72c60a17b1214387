// The window's device work on a thread of its own: the held device, its watch and keep-alive,
// the version query, the permission check, the upgrade and the search for the device after it.
// The window is a view over the signals below and never touches the bus itself.
#pragma once

#include "device/device.h"
#include "device/handle_owner.h"
#include "upgrade/history.h"
#include "upgrade/device_upgrade.h"
#include "upgrade/upgrade.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

// Why a tick holds no device.
enum class DeviceAbsence {
    Absent,       // no Pell x2 on the bus
    NoPermission, // listed, but this user may not open it
    InUse,        // another program holds it
    Unanswered,   // opened, but its version query failed: dropped again
};

// What the controller learnt of a device when it took hold of it.
struct DeviceSeen {
    int mode = DEV_MODE_APP;  // DEV_MODE_APP or DEV_MODE_BOOT
    bool has_version = false; // an application that told its version
    QString version;          // that version, ready for the title
    QString last_upgrade;     // "Last upgraded ... from 1.0.0 to 2.0.0"; empty: none known
};

// The end of an upgrade and of the search for the device that follows it.
struct UpgradeOutcome {
    bool upgraded = false;                        // the device runs the new image
    upgrade_error error = UPGRADE_OK;             // the upgrade's
    upgrade_stage stage = UPGRADE_STAGE_STARTING; // how far it got
    QString reason;                               // the upgrade's, empty after a success
    upgrade_left_in left = UPGRADE_LEFT_UNKNOWN;  // where the upgrade left the device
    bool found = false; // held again, as `device` tells
    DeviceSeen device;
};

Q_DECLARE_METATYPE(DeviceAbsence)
Q_DECLARE_METATYPE(DeviceSeen)
Q_DECLARE_METATYPE(UpgradeOutcome)
Q_DECLARE_METATYPE(upgrade_stage)
Q_DECLARE_METATYPE(upgrade_left_in)

// Lives on its own thread (moveToThread); its slots are called there by queued calls. Emits
// nothing on a tick that finds the held device alive.
class DeviceController : public QObject
{
    Q_OBJECT

  public:
    // Holds no device until its first tick.
    explicit DeviceController(QObject *parent = nullptr);
    // Closes a device still held.
    ~DeviceController() override;

    // From any thread: one tick on the controller's thread soon; asks made while one is still
    // waiting fold into it, so a slow tick never leaves a queue of ticks behind it.
    void request_tick();

  public slots:
    // One tick of the watch: keeps the held device alive, or looks for one.
    void tick();
    // Upgrades the held device with the image at `path`, then looks for it again. Blocks the
    // controller's thread for the whole upgrade; tells how it goes by signals.
    void upgrade(const QString &path);

  signals:
    // A device was found and is held now.
    void connected(const DeviceSeen &device);
    // A tick found nothing to hold, for the reason given.
    void not_connected(DeviceAbsence why);
    // The held device stopped answering its keep-alive and was let go; the next tick says more.
    void lost();
    // The upgrade entered `stage`.
    void stage_changed(upgrade_stage stage);
    // The upgrade wrote `percent` of the image: `written` of `total` bytes.
    void progress(int percent, qint64 written, qint64 total);
    // The upgrade ended and the device was looked for; held again when `outcome.found`.
    void finished(const UpgradeOutcome &outcome);

  private:
    void keep_alive();
    void stand_aside();
    void look_for_device();
    // Asks an application for its version; false when the exchange failed (device dropped).
    bool read_version(DeviceSeen *seen);
    DeviceAbsence why_not_found();
    // After an upgrade: the same device again, held when it is there and free.
    void find_after_upgrade(const dev_identity &who, UpgradeOutcome *outcome);
    // Completes the upgrade's row `id` with how it ended, and says what kept it, if anything.
    void keep_upgrade_row(int64_t id, history_row row);
    // Says once what became of the history, when something did.
    void report_history_fault();
    // The held device's last upgrade from the history, for the window's second line.
    QString last_upgrade_line();

    handle_owner handle_;
    // The permission hint went to standard error; cleared once a device is held.
    bool access_hint_shown_ = false;
    // Another program held the device at the last tick: nothing was sent to it.
    bool standing_aside_ = false;
    // A tick is asked for and has not started; set by any thread, cleared by the tick.
    std::atomic<bool> tick_pending_{false};
    // The upgrade history; used on this thread only, opened there on first use.
    history_writer history_;
    // The held application's version as it told it; empty: unknown.
    std::string held_version_;
};

// "Last upgraded 2026-12-17 10:31 from 1.0.0 to 2.0.0" of a history row, device text made safe.
QString last_upgrade_text(const history_row &row);

// Device text on its way to the title, made safe: the one place where text that came from a
// device enters the window.
QString device_text_for_title(const char *utf8);

// False when another program (a command line, say) holds the advisory lock of `device`'s USB
// location: the window then leaves it alone and says "in use". Only looks at the lock.
bool claim_device(const dev_handle *device);
// claim_device for the device at USB `location`, before it is opened.
bool claim_location(const char *location);
