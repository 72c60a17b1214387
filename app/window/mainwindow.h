// The upgrader's one window: a view over the device controller, which does the device work on
// a thread of its own. The window chooses the firmware file and says what the controller tells.
#pragma once

#include "device_controller.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>

class QCloseEvent;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;
class QWidget;

// The watch's beat: the window's timer fires every 300 ms and `timerTop` asks the controller
// for one tick, which runs on the controller's thread and answers by signal only when something
// changed. The beat stays on the GUI side so that the window stops and restarts it around an
// upgrade, as it always did; a tick asked for while one still runs (a device that stops
// answering holds one for up to 10 s) folds into it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    MainWindow(QWidget *parent = nullptr);
    // Waits for a running upgrade to end; a cut flash would leave the device without firmware.
    ~MainWindow() override;

    // The controller behind the window, on its own thread.
    DeviceController *controller() const { return device; }

  protected:
    // While an upgrade runs the window stays and says that it closes when the upgrade is over.
    void closeEvent(QCloseEvent *event) override;

  private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

    void show_connected(const DeviceSeen &seen);
    void show_not_connected(DeviceAbsence why);
    void forget_device();
    void show_stage(upgrade_stage stage);
    void show_progress(int percent, qint64 written, qint64 total);
    void show_outcome(const UpgradeOutcome &outcome);

  private:
    // Puts the version that the controller read into the title.
    void version(const DeviceSeen &seen);
    int download_ready();
    // The folder the file dialog opens in.
    QString start_folder() const;
    // The second line: `text`, followed by the closing notice while one is due.
    void show_detail(const QString &text);
    void grow_to_fit_detail();
    void forget_detail_unless_failure();
    QString time_left(qint64 written, qint64 total) const;

    QWidget *central_widget;
    QGridLayout *grid_layout;
    QLabel *status_label;
    // Under the status: the upgrade's stage, a failure's reason, what to do about access.
    QLabel *detail_label;
    QProgressBar *progress_bar;
    QTimer *timer;
    QPushButton *load_button;
    QPushButton *upgrade_button;
    QString file_name;

    QThread *device_thread;
    DeviceController *device;
    // The controller holds a device, as far as its signals have told; GUI thread only, like
    // every member of the window.
    bool device_held = false;
    // From "Upgrade" until the outcome: the buttons are off and the beat is stopped.
    bool upgrading = false;
    // The state of "Upgrade" once the upgrade is over: as before it, disabled after a success.
    bool upgrade_enabled_after = false;
    // The second line holds the reason of the last upgrade's failure.
    bool failure_shown = false;
    // The device refused the chosen file itself: "Upgrade" waits for another one.
    bool file_refused = false;
    // When the writing began, on the clock seam; -1 outside the writing.
    int64_t writing_since_us = -1;
    // Asked to close during an upgrade: closes once it has ended.
    bool close_after_upgrade = false;
    // The folder of the last image chosen, for the next dialog.
    QString last_folder;
    QString detail_text;
};
