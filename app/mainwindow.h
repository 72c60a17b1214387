// The upgrader's one window: connection watch, firmware file choice and the upgrade action.
#pragma once

#include "device/device.h"

#include <QMainWindow>
#include <QString>

#include <string>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;
class QWidget;

class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

  private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

  private:
    void version();
    int download_ready();

    // "Disconnected", or the lack of permission when a Pell x2 is listed but may not be opened.
    void show_not_found();
    // Hands `device` and the image at `path` to a worker thread; the window stays live.
    void start_upgrade(dev_handle *device, const std::string &path);
    // The worker's part: the upgrade, then the search for the device `who` again.
    void run_upgrade(dev_handle *device, const std::string &path, const dev_identity &who);
    // Shows "Upgrading...Success" or "Upgrading...Failed" for firmware_upgrade's `result`.
    void show_outcome(int result);
    // After the worker: takes the device found again, gives the buttons and the timer back.
    void finish_upgrade();

    QWidget *central_widget;
    QGridLayout *grid_layout;
    QLabel *status_label;
    QProgressBar *progress_bar;
    QTimer *timer;
    QPushButton *load_button;
    QPushButton *upgrade_button;
    dev_handle *handle;
    QString file_name;

    // Set from "Upgrade" until the device was looked for again: the buttons' slots do nothing
    // then, and the timer is stopped, so the GUI thread never touches the bus while the worker
    // does.
    bool upgrading = false;
    // Runs the upgrade and the search for the device that follows it, off the GUI thread.
    QThread *worker = nullptr;
    // The device found again after the upgrade; written by the worker, read once it has ended.
    dev_handle *found_after_upgrade = nullptr;
    // The state of "Upgrade" once the upgrade is over: as before it, disabled after a success.
    bool upgrade_enabled_after = false;
    // The permission hint went to standard error; cleared when a device is connected.
    bool access_hint_shown = false;

    friend class MainWindowTest;
};

// Progress callback of firmware_upgrade; `context` is the window's progress bar. Called on
// another thread, it posts the value to the bar's thread.
void update_progress_bar(int percent, void *context);
