#include "mainwindow.h"

#include <QCloseEvent>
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

#include "support/clock.h"

namespace
{

const char *const CLOSING_NOTICE = "The window closes when the upgrade has ended.";
const char *const CONNECT_HINT =
    "Connect a Pell x2 with its USB cable; the window finds it by itself.";
const char *const PERMISSION_HINT =
    "Install the udev rule 70-pell-x2.rules (the package puts it in /usr/lib/udev/rules.d/; "
    "from the source it is packaging/70-pell-x2.rules, to copy to /etc/udev/rules.d/), run "
    "\"sudo udevadm control --reload-rules && sudo udevadm trigger\", then plug the device in "
    "again.";
const int DETAIL_MIN_WIDTH = 380;

QString stage_text(upgrade_stage stage)
{
    switch (stage) {
    case UPGRADE_STAGE_STARTING:
        return "Starting the upgrade";
    case UPGRADE_STAGE_REBOOTING:
        return "Rebooting the device into its bootloader";
    case UPGRADE_STAGE_CHECKING:
        return "Checking the image against the device's flash";
    case UPGRADE_STAGE_WRITING:
        return "Writing the firmware";
    case UPGRADE_STAGE_VERIFYING:
        return "Verifying the firmware";
    case UPGRADE_STAGE_RESTARTING:
        return "Restarting the device with its new firmware";
    case UPGRADE_STAGE_DONE:
        return "Upgraded";
    }
    return QString();
}

QString place_text(upgrade_left_in place)
{
    switch (place) {
    case UPGRADE_LEFT_APPLICATION:
        return "The device was left running its application.";
    case UPGRADE_LEFT_BOOTLOADER:
        return "The device was left in its bootloader: an upgrade with a fitting image brings "
               "its application back.";
    case UPGRADE_LEFT_UNKNOWN:
        return "The device was not found on the bus afterwards.";
    }
    return QString();
}

// "the image is empty" -> "The image is empty."
QString as_sentence(QString text)
{
    if (text.isEmpty())
        return text;
    text[0] = text[0].toUpper();
    if (!text.endsWith('.'))
        text.append('.');
    return text;
}

QString outcome_text(const UpgradeOutcome &outcome)
{
    if (outcome.upgraded)
        return outcome.found ? "Upgraded: the device runs its new firmware."
                             : "Upgraded. " + place_text(outcome.left);
    return as_sentence(outcome.reason) + "\n" + place_text(outcome.left);
}

QString kib(qint64 bytes)
{
    return QString::number((bytes + 512) / 1024);
}

// "1:05": minutes and seconds, as the command line shows the time left.
QString minutes_seconds(double seconds)
{
    const qint64 whole = qint64(seconds + 0.5);
    return QString("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

// The image itself was refused: the same file would be refused again.
bool image_refused(upgrade_error error)
{
    switch (error) {
    case UPGRADE_ERR_FILE:
    case UPGRADE_ERR_EMPTY_IMAGE:
    case UPGRADE_ERR_IMAGE_TOO_LARGE:
    case UPGRADE_ERR_IMAGE_NOT_PAGED:
    case UPGRADE_ERR_VERIFY:
        return true;
    default:
        return false;
    }
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), central_widget(nullptr), grid_layout(nullptr), status_label(nullptr),
      detail_label(nullptr), progress_bar(nullptr), timer(nullptr), load_button(nullptr),
      upgrade_button(nullptr), device_thread(nullptr), device(nullptr)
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

    // Plain words that a user may want to copy into a message or a search.
    detail_label = new QLabel(this);
    detail_label->setWordWrap(true);
    detail_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_label->setTextFormat(Qt::PlainText);
    // Wide enough that a failure's reason takes a few lines, not a column of words.
    detail_label->setMinimumWidth(DETAIL_MIN_WIDTH);
    grid_layout->addWidget(detail_label, 1, 1);
    detail_label->setText(CONNECT_HINT); // until the beat finds a device
    detail_text = CONNECT_HINT;

    progress_bar = new QProgressBar(this);
    progress_bar->setTextVisible(true);
    progress_bar->setVisible(true);
    progress_bar->setValue(0);
    grid_layout->addWidget(progress_bar, 2, 1);

    load_button = new QPushButton("Load File");
    grid_layout->addWidget(load_button, 3, 0, 1, 2);
    load_button->setEnabled(true);
    connect(load_button, &QAbstractButton::released, this, &MainWindow::on_click);

    upgrade_button = new QPushButton("Upgrade");
    grid_layout->addWidget(upgrade_button, 4, 0, 1, 2);
    upgrade_button->setEnabled(false);
    connect(upgrade_button, &QAbstractButton::released, this, &MainWindow::upgrade_click);

    device_thread = new QThread(this);
    device = new DeviceController;
    device->moveToThread(device_thread);
    connect(device_thread, &QThread::finished, device, &QObject::deleteLater);
    connect(device, &DeviceController::connected, this, &MainWindow::show_connected);
    connect(device, &DeviceController::not_connected, this, &MainWindow::show_not_connected);
    connect(device, &DeviceController::lost, this, &MainWindow::forget_device);
    connect(device, &DeviceController::stage_changed, this, &MainWindow::show_stage);
    connect(device, &DeviceController::progress, this, &MainWindow::show_progress);
    connect(device, &DeviceController::finished, this, &MainWindow::show_outcome);
    device_thread->start();
}

// The controller's thread ends after the slot it runs: a running upgrade is waited for. The
// controller is deleted on its own thread as the thread ends, and closes a device it holds.
MainWindow::~MainWindow()
{
    device_thread->quit();
    device_thread->wait();
    qDebug() << "Window Exiting";
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!upgrading) {
        QMainWindow::closeEvent(event);
        return;
    }
    close_after_upgrade = true;
    show_detail(detail_text);
    event->ignore();
}

QString MainWindow::start_folder() const
{
    QString folder = QDir::homePath();
    folder.append("/");
    folder.append(tr("Desktop"));
    folder.append("/");
    folder.append(tr("vanto"));
    if (QFileInfo(folder).isDir())
        return folder;
    if (!last_folder.isEmpty() && QFileInfo(last_folder).isDir())
        return last_folder;
    return QDir::homePath();
}

void MainWindow::on_click()
{
    // The buttons are disabled while an upgrade runs; a release that still arrives starts nothing.
    if (upgrading)
        return;
    file_name =
        QFileDialog::getOpenFileName(this, tr("Open File"), start_folder(), tr("Firmware (*.bin)"));
    if (file_name.isEmpty()) {
        status_label->setText("Error: No File Selected");
        return;
    }
    last_folder = QFileInfo(file_name).absolutePath();
    file_refused = false;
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
    if (!device_held) {
        status_label->setText("Error: No Device");
        return;
    }

    progress_bar->setVisible(true);
    progress_bar->setValue(0);
    timer->stop();
    setWindowTitle("Upgrading");
    status_label->setText("Upgrading...Please Wait");
    failure_shown = false;
    show_detail(stage_text(UPGRADE_STAGE_STARTING));

    upgrading = true;
    upgrade_enabled_after = upgrade_button->isEnabled();
    load_button->setEnabled(false);
    upgrade_button->setEnabled(false);
    device_held = false; // the upgrade owns the device now
    QMetaObject::invokeMethod(device, "upgrade", Qt::QueuedConnection, Q_ARG(QString, file_name));
}

void MainWindow::timerTop()
{
    device->request_tick();
}

void MainWindow::show_connected(const DeviceSeen &seen)
{
    device_held = true;
    failure_shown = false;
    status_label->setText("Connected");
    show_detail(seen.last_upgrade);
    version(seen);
    if (download_ready() >= 0)
        upgrade_button->setEnabled(true);
}

void MainWindow::show_not_connected(DeviceAbsence why)
{
    device_held = false;
    switch (why) {
    case DeviceAbsence::Absent:
        progress_bar->setValue(0);
        status_label->setText("Disconnected");
        if (!failure_shown)
            show_detail(CONNECT_HINT);
        return;
    case DeviceAbsence::NoPermission:
        progress_bar->setValue(0);
        status_label->setText("No permission to open the device");
        show_detail(PERMISSION_HINT);
        return;
    case DeviceAbsence::InUse:
        progress_bar->setValue(0);
        status_label->setText("Device in use");
        show_detail("Another program is using the device. Close it, and the window takes the "
                    "device over.");
        return;
    case DeviceAbsence::Unanswered:
        // Found but silent: the title and the bar keep what they showed.
        status_label->setText("Disconnected");
        forget_detail_unless_failure();
        return;
    }
}

// A failure's reason stays until a device is connected or another upgrade starts: the device
// that failed may well be gone by the next tick.
void MainWindow::forget_detail_unless_failure()
{
    if (!failure_shown)
        show_detail(QString());
}

// Nothing shows until the next tick tells what became of the device.
void MainWindow::forget_device()
{
    device_held = false;
}

void MainWindow::show_stage(upgrade_stage stage)
{
    if (stage == UPGRADE_STAGE_WRITING)
        writing_since_us = clock_now_us();
    show_detail(stage_text(stage));
}

void MainWindow::show_progress(int percent, qint64 written, qint64 total)
{
    progress_bar->setValue(percent);
    if (total > 0)
        show_detail(QString("Writing %1 of %2 KiB").arg(kib(written), kib(total)) +
                    time_left(written, total));
}

// ", 0:12 left" at the rate of the writing so far; empty before there is a rate.
QString MainWindow::time_left(qint64 written, qint64 total) const
{
    const double seconds = double(clock_now_us() - writing_since_us) / 1e6;
    if (writing_since_us < 0 || written <= 0 || seconds <= 0)
        return QString();
    return ", " + minutes_seconds(double(total - written) * seconds / double(written)) + " left";
}

void MainWindow::show_outcome(const UpgradeOutcome &outcome)
{
    writing_since_us = -1;
    if (!outcome.upgraded) {
        status_label->setText("Upgrading...Failed");
        file_refused = image_refused(outcome.error);
        upgrade_enabled_after = upgrade_enabled_after && !file_refused;
    } else {
        status_label->setText("Upgrading...Success");
        upgrade_enabled_after = false;
    }
    qDebug() << file_name;
    device_held = outcome.found;
    if (outcome.found)
        version(outcome.device);
    upgrading = false;
    failure_shown = !outcome.upgraded;
    show_detail(outcome_text(outcome));
    load_button->setEnabled(true);
    upgrade_button->setEnabled(upgrade_enabled_after);
    timer->start();
    if (close_after_upgrade)
        close();
}

void MainWindow::version(const DeviceSeen &seen)
{
    if (seen.mode == DEV_MODE_BOOT) {
        setWindowTitle("Bootloader");
        return;
    }
    if (!seen.has_version)
        return; // the controller wrote the missing-version line; the title stays
    QString title;
    title.append("Pell x2 v");
    title.append(seen.version);
    setWindowTitle(title);
}

int MainWindow::download_ready()
{
    if (file_name.isEmpty()) {
        qDebug() << "No file selected\n";
        return -1;
    }
    if (file_refused)
        return -1; // waits for another file
    if (!device_held)
        return -1;
    return 0;
}

void MainWindow::show_detail(const QString &text)
{
    detail_text = text;
    if (!upgrading || !close_after_upgrade)
        detail_label->setText(text);
    else
        detail_label->setText(text.isEmpty() ? QString(CLOSING_NOTICE)
                                             : text + "\n" + CLOSING_NOTICE);
    grow_to_fit_detail();
}

// A wrapped line's height depends on the width, which the window's minimum size does not follow:
// the window grows (never shrinks under the user) until every line of the text shows.
void MainWindow::grow_to_fit_detail()
{
    const int needed = central_widget->heightForWidth(central_widget->width());
    const int missing = needed - central_widget->height();
    if (missing > 0 && isVisible())
        resize(width(), height() + missing);
}
