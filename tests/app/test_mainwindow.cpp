// The window against the simulated Pell x2: connection watch, file choice and upgrade.
#include "common/capture.h"
#include "device/device.h"
#include "mainwindow.h"
#include "sim/pellsim.h"
#include "support/clock.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// The window's upgrades pause and wait on a virtual clock: no test waits for a real reboot pause.
namespace
{
virtual_clock window_test_clock;
const bool on_virtual_clock = (clock_set_default(&window_test_clock), true);

// For the tests that watch the window live through a real pause.
struct RealTime {
    RealTime() { clock_set_default(&real_clock()); }
    ~RealTime() { clock_set_default(&window_test_clock); }
};
} // namespace

Q_DECLARE_METATYPE(pellsim::Mode)

namespace
{

const int PAGE_SIZE = 128;
const char *const NO_VERSION_LINE = "device data does not have version string\n";

// A firmware image of `pages` pages carrying the version marker the device reports.
QByteArray firmware_image(int pages, const QByteArray &version)
{
    QByteArray image(pages * PAGE_SIZE, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xFF);
    const QByteArray marker = "PELLX2-VERSION=" + version;
    image.replace(0x40, marker.size() + 1, marker + '\0');
    return image;
}

// Acts on the file dialog as soon as it is shown modally; the static dialog call blocks.
void when_file_dialog_opens(std::function<void(QFileDialog *)> action)
{
    QTimer::singleShot(20, qApp, [action] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            when_file_dialog_opens(action);
            return;
        }
        action(dialog);
    });
}

// Types the whole path into the dialog's file name field and accepts, as a user would; the
// dialog then checks the file like for any typed name.
void type_path_and_accept(QFileDialog *dialog, const QString &path)
{
    auto *name_field = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name_field);
    name_field->setText(path);
    static_cast<QDialog *>(dialog)->accept();
    if (dialog->isVisible()) {
        dialog->reject(); // never leave the test blocked in the dialog
        QFAIL("the file dialog did not take the typed path");
    }
}

int count_of(const std::string &text, const char *part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

int count_requests(pellsim::RequestKind kind)
{
    int n = 0;
    for (const pellsim::Request &request : pellsim::requests())
        n += request.kind == kind;
    return n;
}

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<MainWindow> window;
    QTemporaryDir home;

    void tick() { QVERIFY(QMetaObject::invokeMethod(window.get(), "timerTop")); }
    QString status() const { return window->status_label->text(); }

    QString write_file(const QString &name, const QByteArray &bytes)
    {
        const QString path = home.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // The upgrade runs off the GUI thread: the window is done when it holds a device again (or
    // found none) and its timer runs.
    void wait_for_upgrade()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!window->upgrading, 30000);
        QVERIFY(!window->worker);
    }

    // Device found in `mode`, file chosen: the state from which the user presses "Upgrade".
    void ready_to_upgrade(pellsim::Mode mode, const QString &path)
    {
        pellsim::plug(mode);
        window->file_name = path;
        tick();
        QVERIFY(window->handle);
        QVERIFY(window->upgrade_button->isEnabled());
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // The dialog starts in Desktop/vanto under the home folder; give it a known one.
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(QDir(home.path()).mkpath("Desktop/vanto"));
    }

    void init()
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        window = std::make_unique<MainWindow>();
        window->timer->stop(); // ticks are driven by the tests, except in startState
    }

    void cleanup()
    {
        // The window never closes a held handle itself; the test owns what is left over.
        if (window->handle)
            window->handle->close(window->handle);
        window->handle = nullptr;
        window.reset();
        QCOMPARE(pellsim::open_handles(), 0);
    }

    void startState()
    {
        window = std::make_unique<MainWindow>(); // with its timer running
        QCOMPARE(status(), QString("Disconnected"));
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->progress_bar->minimum(), 0);
        QCOMPARE(window->progress_bar->maximum(), 100);
        QVERIFY(window->progress_bar->isTextVisible());
        QCOMPARE(window->load_button->text(), QString("Load File"));
        QVERIFY(window->load_button->isEnabled());
        QCOMPARE(window->upgrade_button->text(), QString("Upgrade"));
        QVERIFY(!window->upgrade_button->isEnabled());
        QCOMPARE(window->windowTitle(), QString());
        QVERIFY(!window->handle);
        QVERIFY(window->file_name.isEmpty());
        QCOMPARE(window->centralWidget(), window->central_widget);

        struct Cell {
            int row;
            QWidget *widget;
            int column_span;
        };
        const Cell cells[] = {{0, window->status_label, 1},
                              {1, window->progress_bar, 1},
                              {2, window->load_button, 2},
                              {3, window->upgrade_button, 2}};
        for (const Cell &cell : cells) {
            const int index = window->grid_layout->indexOf(cell.widget);
            int row, column, row_span, column_span;
            window->grid_layout->getItemPosition(index, &row, &column, &row_span, &column_span);
            QCOMPARE(row, cell.row);
            QCOMPARE(column, cell.column_span == 2 ? 0 : 1);
            QCOMPARE(column_span, cell.column_span);
            QCOMPARE(cell.widget->parentWidget(), window->central_widget);
        }

        // The running timer finds the attached device by itself.
        QCOMPARE(window->timer->interval(), 300);
        QVERIFY(window->timer->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("Connected"), 5000);
        QCOMPARE(window->windowTitle(), QString("Pell x2 v1.0.0"));
    }

    void tickFindsDevice_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<QString>("device_version");
        QTest::addColumn<bool>("file_chosen");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("version_asked");

        using pellsim::Mode;
        QTest::newRow("application")
            << Mode::Application << "1.0.0" << true << "Pell x2 v1.0.0" << true;
        QTest::newRow("application, no file")
            << Mode::Application << "3.1.4-rc2" << false << "Pell x2 v3.1.4-rc2" << true;
        QTest::newRow("empty version") << Mode::Application << "" << true << "Pell x2 v" << true;
        QTest::newRow("longest version that fits") << Mode::Application << QString(31, '7') << true
                                                   << "Pell x2 v" + QString(31, '7') << true;
        QTest::newRow("bootloader") << Mode::Bootloader << "1.0.0" << true << "Bootloader" << false;
        QTest::newRow("bootloader, no file")
            << Mode::Bootloader << "1.0.0" << false << "Bootloader" << false;
    }

    void tickFindsDevice()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(QString, device_version);
        QFETCH(bool, file_chosen);
        QFETCH(QString, title);
        QFETCH(bool, version_asked);

        pellsim::set_app_version(device_version.toStdString());
        pellsim::plug(mode);
        if (file_chosen)
            window->file_name = home.filePath("any.bin");
        else
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n");

        tick();
        QVERIFY(window->handle);
        QCOMPARE(status(), QString("Connected"));
        QCOMPARE(window->windowTitle(), title);
        QCOMPARE(window->upgrade_button->isEnabled(), file_chosen);
        QCOMPARE(count_requests(pellsim::RequestKind::Version), version_asked ? 1 : 0);

        // Later ticks only keep the held device alive, in either mode.
        pellsim::clear_requests();
        window->setWindowTitle("kept");
        tick();
        tick();
        QCOMPARE(pellsim::requests().size(), size_t(2));
        QCOMPARE(count_requests(pellsim::RequestKind::Mem), 2);
        QCOMPARE(window->windowTitle(), QString("kept"));
        QCOMPARE(status(), QString("Connected"));
    }

    void tickWithoutDevice()
    {
        pellsim::unplug();
        window->progress_bar->setValue(40);
        window->setWindowTitle("Pell x2 v1.0.0");
        tick();
        QVERIFY(!window->handle);
        QCOMPARE(status(), QString("Disconnected"));
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->windowTitle(), QString("Pell x2 v1.0.0"));
    }

    // The first tick after the device left only drops the handle; the next one shows it.
    void unplugWhileHeld()
    {
        window->file_name = home.filePath("any.bin");
        tick();
        QVERIFY(window->handle);
        QVERIFY(window->upgrade_button->isEnabled());
        window->progress_bar->setValue(42);

        pellsim::unplug();
        tick();
        QVERIFY(!window->handle);
        QCOMPARE(pellsim::open_handles(), 0);
        QCOMPARE(status(), QString("Connected"));
        QCOMPARE(window->windowTitle(), QString("Pell x2 v1.0.0"));
        QCOMPARE(window->progress_bar->value(), 42);

        tick();
        QCOMPARE(status(), QString("Disconnected"));
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->windowTitle(), QString("Pell x2 v1.0.0"));
        QVERIFY(window->upgrade_button->isEnabled());
    }

    void keepAliveRefused()
    {
        tick();
        QVERIFY(window->handle);
        pellsim::inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Mem);
        tick();
        QVERIFY(!window->handle);
        QCOMPARE(pellsim::open_handles(), 0);
        QCOMPARE(status(), QString("Connected"));
        tick(); // the device is still there and answers again
        QVERIFY(window->handle);
    }

    void versionExchangeFails()
    {
        pellsim::inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Version);
        window->file_name = home.filePath("any.bin");
        window->setWindowTitle("Pell x2 v0.9");
        tick();
        QVERIFY(!window->handle);
        QCOMPARE(pellsim::open_handles(), 0);
        QCOMPARE(status(), QString("Disconnected"));
        QCOMPARE(window->windowTitle(), QString("Pell x2 v0.9"));
        QVERIFY(!window->upgrade_button->isEnabled());
    }

    // Replies that carry no usable version text keep the device and the title.
    void versionTextRefused_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("device_version");

        QTest::newRow("no version key") << QByteArray("\x82\x00\xa0", 3) << QString("1.0.0");
        QTest::newRow("version not a text")
            << QByteArray("\x82\x00\xa1\x67version\x02", 11) << QString("1.0.0");
        // Longer than the window's 32-byte buffer can hold with its terminator.
        QTest::newRow("32 bytes") << QByteArray() << QString(32, 'x');
        QTest::newRow("40 bytes") << QByteArray() << QString(40, 'x');
        QTest::newRow("200 bytes") << QByteArray() << QString(200, 'x');
    }

    void versionTextRefused()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, device_version);

        pellsim::set_app_version(device_version.toStdString());
        if (!reply.isEmpty())
            pellsim::set_reply(pellsim::RequestKind::Version,
                               std::vector<uint8_t>(reply.begin(), reply.end()));
        window->setWindowTitle("old title");

        StdoutCapture out;
        tick();
        const std::string console = out.text();
        out.restore();

        QVERIFY2(console.find(NO_VERSION_LINE) != std::string::npos, console.c_str());
        QVERIFY(window->handle);
        QCOMPARE(status(), QString("Connected"));
        QCOMPARE(window->windowTitle(), QString("old title"));
    }

    void chooseFileInDialog()
    {
        const QString path = write_file("pell-x2-3.0.0.bin", firmware_image(8, "3.0.0"));
        QVERIFY(!path.isEmpty());
        tick();
        QVERIFY(window->handle);
        QVERIFY(!window->upgrade_button->isEnabled());

        QString start_folder, caption;
        QStringList filters;
        when_file_dialog_opens([&](QFileDialog *dialog) {
            start_folder = dialog->directory().absolutePath();
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            type_path_and_accept(dialog, path);
        });
        emit window->load_button->released();

        QCOMPARE(start_folder, home.filePath("Desktop/vanto"));
        QCOMPARE(caption, QString("Open File"));
        QCOMPARE(filters, QStringList{"Firmware (*.bin)"});
        QCOMPARE(window->file_name, path);
        QCOMPARE(window->load_button->text(), QString("pell-x2-3.0.0.bin"));
        QVERIFY(window->upgrade_button->isEnabled());
        QCOMPARE(status(), QString("Connected"));

        // Cancelling forgets the file but leaves the button texts and states alone.
        when_file_dialog_opens([](QFileDialog *dialog) { dialog->reject(); });
        emit window->load_button->released();
        QVERIFY(window->file_name.isEmpty());
        QCOMPARE(status(), QString("Error: No File Selected"));
        QCOMPARE(window->load_button->text(), QString("pell-x2-3.0.0.bin"));
        QVERIFY(window->upgrade_button->isEnabled());

        QTest::ignoreMessage(QtDebugMsg, "No file selected\n");
        emit window->upgrade_button->released();
        QCOMPARE(status(), QString("Error: No File"));
    }

    void chooseFileWithoutDevice()
    {
        pellsim::unplug();
        const QString path = write_file("image.bin", firmware_image(8, "3.0.0"));
        when_file_dialog_opens([&](QFileDialog *dialog) { type_path_and_accept(dialog, path); });
        emit window->load_button->released();
        QCOMPARE(window->file_name, path);
        QVERIFY(!window->upgrade_button->isEnabled());

        // The tick that finds the device enables "Upgrade".
        pellsim::plug(pellsim::Mode::Application);
        tick();
        QVERIFY(window->upgrade_button->isEnabled());
    }

    void upgradeRefused_data()
    {
        QTest::addColumn<bool>("file_chosen");
        QTest::addColumn<bool>("device_held");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no file, no device") << false << false << "Error: No File";
        QTest::newRow("no file") << false << true << "Error: No File";
        QTest::newRow("no device") << true << false << "Error: No Device";
    }

    void upgradeRefused()
    {
        QFETCH(bool, file_chosen);
        QFETCH(bool, device_held);
        QFETCH(QString, expected);

        if (file_chosen)
            window->file_name = home.filePath("any.bin");
        if (device_held) {
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n"); // from the tick
            tick();
            QVERIFY(window->handle);
        }
        window->timer->start();
        window->progress_bar->setValue(17);
        window->setWindowTitle("before");
        if (!file_chosen)
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n");
        pellsim::clear_requests();

        QMetaObject::invokeMethod(window.get(), "upgrade_click");
        QCOMPARE(status(), expected);
        QCOMPARE(window->windowTitle(), QString("before"));
        QCOMPARE(window->progress_bar->value(), 17);
        QVERIFY(window->timer->isActive());
        QCOMPARE(window->handle != nullptr, device_held);
        QVERIFY(pellsim::requests().empty());
    }

    void upgrade_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<bool>("file_exists");
        QTest::addColumn<int>("failing_write"); // 0: none
        QTest::addColumn<QString>("expected_status");
        QTest::addColumn<bool>("upgrade_enabled");
        QTest::addColumn<QString>("title");

        using pellsim::Mode;
        QTest::newRow("success") << Mode::Bootloader << true << 0 << "Upgrading...Success" << false
                                 << "Pell x2 v2.0.0";
        QTest::newRow("success from the application")
            << Mode::Application << true << 0 << "Upgrading...Success" << false << "Pell x2 v2.0.0";
        QTest::newRow("write refused")
            << Mode::Bootloader << true << 2 << "Upgrading...Failed" << true << "Bootloader";
        QTest::newRow("image missing")
            << Mode::Bootloader << false << 0 << "Upgrading...Failed" << true << "Bootloader";
    }

    void upgrade()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(bool, file_exists);
        QFETCH(int, failing_write);
        QFETCH(QString, expected_status);
        QFETCH(bool, upgrade_enabled);
        QFETCH(QString, title);

        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path =
            file_exists ? write_file("fw.bin", image) : home.filePath("does-not-exist.bin");
        ready_to_upgrade(mode, path);
        if (failing_write)
            pellsim::inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::FlashWrite,
                            failing_write);

        QSignalSpy progress(window->progress_bar, &QProgressBar::valueChanged);
        QString title_during, status_during;
        QObject::connect(window->progress_bar, &QProgressBar::valueChanged, window.get(), [&] {
            title_during = window->windowTitle();
            status_during = status();
        });
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit window->upgrade_button->released();
        wait_for_upgrade();

        QCOMPARE(status(), expected_status);
        QCOMPARE(window->upgrade_button->isEnabled(), upgrade_enabled);
        QCOMPARE(window->windowTitle(), title);
        QVERIFY(window->timer->isActive());
        QVERIFY(window->handle); // found again after the upgrade
        QCOMPARE(pellsim::open_handles(), 1);
        QCOMPARE(window->file_name, path); // an upgrade keeps the chosen file
        if (file_exists) {
            QCOMPARE(title_during, QString("Upgrading"));
            QCOMPARE(status_during, QString("Upgrading...Please Wait"));
        }
        if (expected_status == "Upgrading...Success") {
            QCOMPARE(window->progress_bar->value(), 100);
            QVERIFY(!progress.isEmpty());
            int last = -1;
            for (const QList<QVariant> &call : progress) {
                QVERIFY(call.at(0).toInt() >= last);
                last = call.at(0).toInt();
            }
            const std::vector<uint8_t> flash = pellsim::flash();
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
                     image);
        }
    }

    // The event loop runs through the whole upgrade, reboot waits included, the window keeps its
    // upgrading look meanwhile, and presses of its buttons start nothing.
    void windowLiveDuringUpgrade()
    {
        RealTime real_time;
        const QString path = write_file("fw.bin", firmware_image(10, "2.0.0"));
        ready_to_upgrade(pellsim::Mode::Application, path); // both reboots
        pellsim::clear_requests();

        // Where the upgrade stands as the window sees it: before the first page is reported,
        // while pages are written, after the last one, and once the outcome shows.
        enum Phase { Rebooting, Writing, Restarting, Over };
        Phase phase = Rebooting;
        int beats[4] = {};
        int dialogs = 0;
        QStringList wrong_looks;
        QObject::connect(window->progress_bar, &QProgressBar::valueChanged, window.get(),
                         [&](int value) { phase = value < 100 ? Writing : Restarting; });

        // A timer of its own: the beat's slot would be the one blocked in the dialog.
        QTimer dialog_guard;
        QObject::connect(&dialog_guard, &QTimer::timeout, [&] {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                ++dialogs; // "Load File" went through; never leave the test blocked in it
                dialog->reject();
            }
        });
        dialog_guard.start(10);

        QTimer beat;
        beat.setInterval(10);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            if (!window->upgrading)
                return;
            const QString look = status() + " | " + window->windowTitle();
            if (status().startsWith("Upgrading...") && status() != "Upgrading...Please Wait")
                phase = Over;
            else if (look != "Upgrading...Please Wait | Upgrading")
                wrong_looks << look;
            ++beats[phase];
            emit window->load_button->released();
            emit window->upgrade_button->released();
        });
        beat.start();
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit window->upgrade_button->released();
        wait_for_upgrade();
        beat.stop();

        // A window held by the reboot pauses gets a beat or two in each, not dozens.
        QVERIFY2(beats[Rebooting] >= 20, qPrintable(QString::number(beats[Rebooting])));
        QVERIFY2(beats[Restarting] >= 20, qPrintable(QString::number(beats[Restarting])));
        QCOMPARE(dialogs, 0);
        QCOMPARE(wrong_looks, QStringList());
        QCOMPARE(status(), QString("Upgrading...Success"));
        QCOMPARE(window->windowTitle(), QString("Pell x2 v2.0.0"));
        QCOMPARE(window->file_name, path);
        QVERIFY(window->load_button->isEnabled());
        QVERIFY(window->timer->isActive());

        // Exactly one upgrade reached the device.
        QCOMPARE(count_requests(pellsim::RequestKind::Reset), 2);
        QCOMPARE(count_requests(pellsim::RequestKind::Verify), 1);
        QCOMPARE(count_requests(pellsim::RequestKind::Done), 1);
        uint32_t next_page = 0;
        for (const pellsim::Request &request : pellsim::requests()) {
            if (request.kind != pellsim::RequestKind::FlashWrite)
                continue;
            QCOMPARE(request.page, next_page);
            next_page += request.len / PAGE_SIZE;
        }
        QCOMPARE(next_page, 10u);
    }

    // Both buttons are off while the upgrade runs; afterwards "Upgrade" is as the outcome says.
    void buttonsDuringUpgrade()
    {
        const QString path = write_file("fw.bin", firmware_image(10, "2.0.0"));
        ready_to_upgrade(pellsim::Mode::Bootloader, path);
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit window->upgrade_button->released();
        QVERIFY(window->upgrading);
        QVERIFY(!window->load_button->isEnabled());
        QVERIFY(!window->upgrade_button->isEnabled());
        QVERIFY(!window->timer->isActive());
        QVERIFY(!window->handle); // the worker owns the device now
        wait_for_upgrade();
        QVERIFY(window->load_button->isEnabled());
        QVERIFY(!window->upgrade_button->isEnabled());
    }

    // Closing the window mid-upgrade lets the upgrade finish rather than cut the flash short.
    void destroyedDuringUpgrade()
    {
        RealTime real_time;
        const QByteArray image = firmware_image(10, "2.0.0");
        ready_to_upgrade(pellsim::Mode::Bootloader, write_file("fw.bin", image));
        emit window->upgrade_button->released();
        QTRY_VERIFY_WITH_TIMEOUT(window->progress_bar->value() > 0, 10000);

        QTest::ignoreMessage(QtDebugMsg, "Window Exiting");
        window.reset();
        QVERIFY(pellsim::done_received());
        const std::vector<uint8_t> flash = pellsim::flash();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
                 image);
        QCOMPARE(pellsim::open_handles(), 0);
        window = std::make_unique<MainWindow>(); // for cleanup
    }

    // A Pell x2 this user may not open: the status says so and standard error says once what to
    // install; once access comes the next tick connects, and losing it again hints again.
    void accessDenied()
    {
        const char *const HINT_END = "sudo udevadm control --reload-rules && sudo udevadm trigger";
        pellsim::first_device().set_access_denied(true);
        window->progress_bar->setValue(40);

        StderrCapture err;
        for (int i = 0; i < 3; ++i) {
            tick();
            QVERIFY(!window->handle);
            QCOMPARE(status(), QString("No permission to open the device"));
            QCOMPARE(window->progress_bar->value(), 0);
        }
        const std::string hint = err.text();
        err.restore();
        QCOMPARE(count_of(hint, HINT_END), 1);
        const std::string node = pellsim::device_path();
        for (const char *part :
             {"70-pell-x2.rules", "sudo cp", "/etc/udev/rules.d", "1-1", "PX2-0001", node.c_str()})
            QVERIFY2(hint.find(part) != std::string::npos, part);

        // The rule installed and the device plugged in again.
        pellsim::first_device().set_access_denied(false);
        pellsim::plug(pellsim::Mode::Application);
        tick();
        QVERIFY(window->handle);
        QCOMPARE(status(), QString("Connected"));
        QCOMPARE(window->windowTitle(), QString("Pell x2 v1.0.0"));

        // Access lost again: the first tick drops the dead handle, the next one hints anew.
        pellsim::first_device().set_access_denied(true);
        pellsim::plug(pellsim::Mode::Application);
        StderrCapture again;
        tick();
        tick();
        tick();
        QCOMPARE(count_of(again.text(), HINT_END), 1);
        QCOMPARE(status(), QString("No permission to open the device"));
    }

    // Nothing to open and nothing listed is still "Disconnected", whatever came before.
    void accessDeniedDeviceLeaves()
    {
        pellsim::first_device().set_access_denied(true);
        tick();
        QCOMPARE(status(), QString("No permission to open the device"));
        pellsim::unplug();
        tick();
        QCOMPARE(status(), QString("Disconnected"));
    }

    // A second Pell x2 on the bus changes nothing the window shows or holds.
    void secondDeviceChangesNothing()
    {
        tick();
        dev_handle *held = window->handle;
        QVERIFY(held);
        window->setWindowTitle("kept");
        pellsim::Device &other = pellsim::add_device("1-2", "PX2-0002", pellsim::Mode::Bootloader);
        tick();
        tick();
        QCOMPARE(window->handle, held);
        QCOMPARE(status(), QString("Connected"));
        QCOMPARE(window->windowTitle(), QString("kept"));
        QVERIFY(other.requests().empty());
        QCOMPARE(other.open_handles(), 0);
    }

    // The upgrade, and the search after it, follow the held device. A device comes back from a
    // reboot at the end of the bus's list, so the first device found would be the other one.
    void upgradeFollowsHeldDevice_data()
    {
        // The first device runs its application, as the bus starts it.
        QTest::addColumn<pellsim::Mode>("second_mode");
        QTest::addColumn<QString>("held_location");

        using pellsim::Mode;
        QTest::newRow("first device held, from the application") << Mode::Application << "1-1";
        QTest::newRow("second device held, from the bootloader") << Mode::Bootloader << "1-2";
    }

    void upgradeFollowsHeldDevice()
    {
        QFETCH(pellsim::Mode, second_mode);
        QFETCH(QString, held_location);

        pellsim::Device &first = pellsim::first_device();
        pellsim::Device &second = pellsim::add_device("1-2", "PX2-0002", second_mode);
        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path = write_file("fw.bin", image);
        window->file_name = path;
        tick();
        QVERIFY(window->handle);
        QCOMPARE(QString(window->handle->who.location), held_location);
        pellsim::Device &held = held_location == "1-1" ? first : second;
        pellsim::Device &other = held_location == "1-1" ? second : first;
        other.clear_requests();

        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit window->upgrade_button->released();
        wait_for_upgrade();

        QCOMPARE(status(), QString("Upgrading...Success"));
        QVERIFY(window->handle);
        QCOMPARE(QString(window->handle->who.location), held_location);
        QCOMPARE(window->windowTitle(), QString("Pell x2 v2.0.0"));
        const std::vector<uint8_t> flash = held.flash();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
                 image);
        QVERIFY(other.requests().empty());
        QCOMPARE(other.open_handles(), 0);
    }

    // The window leaves a held device to the end of the process.
    void destructionKeepsHandle()
    {
        tick();
        dev_handle *held = window->handle;
        QVERIFY(held);
        QTest::ignoreMessage(QtDebugMsg, "Window Exiting");
        window.reset();
        QCOMPARE(pellsim::open_handles(), 1);
        held->close(held);
        window = std::make_unique<MainWindow>(); // for cleanup
    }
};

QTEST_MAIN(MainWindowTest)
#include "test_mainwindow.moc"
