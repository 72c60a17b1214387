#include "mainwindow.h"

#include "access_hint.h"
#include "device/device.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/log.h"
#include "upgrade/upgrade.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <string>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), central_widget(nullptr), grid_layout(nullptr), status_label(nullptr),
      progress_bar(nullptr), timer(nullptr), load_button(nullptr), upgrade_button(nullptr),
      handle(nullptr)
{
    timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(timerTop()));
    timer->start(300);

    central_widget = new QWidget(this);
    setCentralWidget(central_widget);
    grid_layout = new QGridLayout(central_widget);

    status_label = new QLabel(this);
    status_label->setText("Disconnected");
    grid_layout->addWidget(status_label, 0, 1);

    progress_bar = new QProgressBar(this);
    progress_bar->setTextVisible(true);
    progress_bar->setVisible(true);
    progress_bar->setValue(0);
    grid_layout->addWidget(progress_bar, 1, 1);

    load_button = new QPushButton("Load File");
    grid_layout->addWidget(load_button, 2, 0, 1, 2);
    load_button->setEnabled(true);
    connect(load_button, &QAbstractButton::released, this, &MainWindow::on_click);

    upgrade_button = new QPushButton("Upgrade");
    grid_layout->addWidget(upgrade_button, 3, 0, 1, 2);
    upgrade_button->setEnabled(false);
    connect(upgrade_button, &QAbstractButton::released, this, &MainWindow::upgrade_click);
}

// A handle still held is deliberately not closed: the process is ending. A running upgrade is
// waited for: cut short, it would leave the device half written.
MainWindow::~MainWindow()
{
    if (worker) {
        worker->wait();
        delete worker;
        // Found after the upgrade but never held: nobody else would close it.
        if (found_after_upgrade)
            found_after_upgrade->close(found_after_upgrade);
    }
    qDebug() << "Window Exiting";
}

void MainWindow::on_click()
{
    // The buttons are disabled while an upgrade runs; a release that still arrives starts nothing.
    if (upgrading)
        return;
    QString folder = QDir::homePath();
    folder.append("/");
    folder.append(tr("Desktop"));
    folder.append("/");
    folder.append(tr("vanto"));

    file_name = QFileDialog::getOpenFileName(this, tr("Open File"), folder, tr("Firmware (*.bin)"));
    if (file_name.isEmpty()) {
        status_label->setText("Error: No File Selected");
        return;
    }
    load_button->setText(QFileInfo(file_name).fileName());
    if (download_ready() >= 0)
        upgrade_button->setEnabled(true);
}

void MainWindow::upgrade_click()
{
    if (upgrading)
        return;
    if (file_name.isEmpty()) {
        status_label->setText("Error: No File");
        qDebug() << "No file selected\n";
        return;
    }
    if (!handle) {
        status_label->setText("Error: No Device");
        return;
    }

    progress_bar->setVisible(true);
    progress_bar->setValue(0);
    timer->stop();
    setWindowTitle("Upgrading");
    status_label->setText("Upgrading...Please Wait");

    // The upgrade owns the device from here and closes it: the window forgets it at once.
    dev_handle *device = handle;
    handle = nullptr;
    start_upgrade(device, file_name.toStdString());
}

// The event loop keeps running while the worker upgrades; the window hears from it through
// queued calls only.
void MainWindow::start_upgrade(dev_handle *device, const std::string &path)
{
    upgrading = true;
    upgrade_enabled_after = upgrade_button->isEnabled();
    load_button->setEnabled(false);
    upgrade_button->setEnabled(false);
    found_after_upgrade = nullptr;

    const dev_identity who = device->who;
    worker = QThread::create([this, device, path, who] { run_upgrade(device, path, who); });
    connect(worker, &QThread::finished, this, &MainWindow::finish_upgrade);
    worker->start();
    if (worker->isRunning() || worker->isFinished())
        return;
    // No thread to be had: the upgrade blocks the window instead, as it did before threads.
    _log(1, "[E] %s(%d): no thread for the upgrade, the window waits for it\n", __func__, __LINE__);
    delete worker;
    worker = nullptr;
    run_upgrade(device, path, who);
    finish_upgrade();
}

// On the worker thread (or, failing one, the GUI thread): touches no widget itself.
void MainWindow::run_upgrade(dev_handle *device, const std::string &path, const dev_identity &who)
{
    const int result = firmware_upgrade(device, path.c_str(), progress_bar, update_progress_bar);
    // The outcome shows before the search below, which drains the device it finds.
    QMetaObject::invokeMethod(this, [this, result] { show_outcome(result); });
    // The same device, not whichever comes first on the bus: another one may be plugged in.
    found_after_upgrade = usb_init_identity(&who);
}

void MainWindow::show_outcome(int result)
{
    if (result < 0) {
        status_label->setText("Upgrading...Failed");
    } else {
        status_label->setText("Upgrading...Success");
        upgrade_enabled_after = false;
    }
    qDebug() << file_name;
}

// Back on the GUI thread once the worker has ended.
void MainWindow::finish_upgrade()
{
    if (worker) {
        worker->wait(); // "finished" is emitted a moment before the thread has ended
        delete worker;
        worker = nullptr;
    }
    load_button->setEnabled(true);
    upgrade_button->setEnabled(upgrade_enabled_after);
    handle = found_after_upgrade;
    found_after_upgrade = nullptr;
    if (handle)
        version();
    timer->start();
    upgrading = false;
}

void MainWindow::timerTop()
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;

    if (handle) {
        // Keep-alive: only the outcome matters, not the reply.
        if (send_request(handle, build_mem_query, buf, &msg) < 0) {
            handle->close(handle);
            handle = nullptr;
        }
        return;
    }

    handle = usb_init();
    if (!handle) {
        show_not_found();
        return;
    }
    access_hint_shown = false; // access came: the hint is due again should it go
    status_label->setText("Connected");
    version();
    if (download_ready() >= 0)
        upgrade_button->setEnabled(true);
}

void MainWindow::version()
{
    if (handle->mode == DEV_MODE_BOOT) {
        setWindowTitle("Bootloader");
        return;
    }

    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    if (send_request(handle, build_version_query, buf, &msg) < 0) {
        handle->close(handle);
        handle = nullptr;
        status_label->setText("Disconnected");
        return;
    }

    char text[32];
    if (version_from_reply(&msg, text, sizeof text) < 0) {
        std::puts("device data does not have version string");
        return;
    }

    QString title;
    title.append("Pell x2 v");
    title.append(QString::fromUtf8(text, static_cast<qsizetype>(std::strlen(text))));
    setWindowTitle(title);
}

// Nothing opened: either nothing is there, or this user may not open what is.
void MainWindow::show_not_found()
{
    progress_bar->setValue(0);
    dev_listing denied;
    if (!find_denied_device(&denied)) {
        status_label->setText("Disconnected");
        return;
    }
    status_label->setText("No permission to open the device");
    // Once, not on every tick.
    if (!access_hint_shown)
        write_access_hint(&denied);
    access_hint_shown = true;
}

int MainWindow::download_ready()
{
    if (file_name.isEmpty()) {
        qDebug() << "No file selected\n";
        return -1;
    }
    if (!handle)
        return -1;
    return 0;
}

void update_progress_bar(int percent, void *context)
{
    auto *bar = static_cast<QProgressBar *>(context);
    if (QThread::currentThread() != bar->thread()) {
        // Widgets belong to their own thread: post the value, never touch the bar from here.
        QMetaObject::invokeMethod(
            bar, [bar, percent] { bar->setValue(percent); }, Qt::QueuedConnection);
        return;
    }
    // A caller that blocks the bar's thread: let it repaint at each step.
    bar->setValue(percent);
    QCoreApplication::processEvents();
}
