#include "mainwindow.h"

#include "cbor/cbor_dict.h"
#include "device/device.h"
#include "device/hid_packet.h"
#include "device/requests.h"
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

// A handle still held is deliberately not closed: the process is ending.
MainWindow::~MainWindow()
{
    qDebug() << "Window Exiting";
}

void MainWindow::on_click()
{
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
    // A release delivered by the event processing below, while an upgrade runs.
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
    upgrading = true;

    progress_bar->setVisible(true);
    progress_bar->setValue(0);
    timer->stop();
    setWindowTitle("Upgrading");
    status_label->setText("Upgrading...Please Wait");
    QCoreApplication::processEvents();

    const std::string path = file_name.toStdString();
    const int result = firmware_upgrade(handle, path.c_str(), progress_bar, update_progress_bar);
    if (result < 0) {
        status_label->setText("Upgrading...Failed");
    } else {
        status_label->setText("Upgrading...Success");
        upgrade_button->setEnabled(false);
    }
    QCoreApplication::processEvents();

    // The upgrade procedure owns the handle now and has closed it.
    handle = nullptr;
    qDebug() << file_name;

    handle = usb_init();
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
        progress_bar->setValue(0);
        status_label->setText("Disconnected");
        return;
    }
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

    // One byte stays free for the terminator: a longer text is refused, not cut.
    char text[32];
    const int32_t len = dict_has_str("version", &msg.dec, text, sizeof text - 1);
    if (len < 0) {
        std::puts("device data does not have version string");
        return;
    }
    text[len] = '\0';

    QString title;
    title.append("Pell x2 v");
    title.append(QString::fromUtf8(text, static_cast<qsizetype>(std::strlen(text))));
    setWindowTitle(title);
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
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
