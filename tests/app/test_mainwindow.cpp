// The window as a user meets it, over its controller and the simulated Pell x2: what each of the
// controller's signals shows, the watch, the file choice, the upgrade with its stage line and
// its outcome, closing during an upgrade. Reached through the widgets only.
#include "common/capture.h"
#include "common/short_pause_clock.h"
#include "device/device.h"
#include "mainwindow.h"
#include "sim/pellsim.h"
#include "support/clock.h"
#include "upgrade/history.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// The window's upgrades pause and wait on a virtual clock: no test waits for a real reboot pause.
namespace
{
// Shared by the cases that do not switch clocks. It is defined before on_virtual_clock because
// initializers within one source file run from top to bottom, and the next one passes on its
// address.
virtual_clock window_test_clock;
// The comma expression calls clock_set_default() during static initialization, before main() runs,
// so the virtual clock is in place before the first window and its controller are built. The bool
// exists to give that call somewhere to run.
const bool on_virtual_clock = (clock_set_default(&window_test_clock), true);

// For the tests that watch the window live, in real time; the simulated device is back at once,
// so its reboot pauses are cut short.
short_pause_clock window_real_clock;
// Scope guard that swaps the default clock for the length of a block. The destructor sets the
// virtual clock rather than the one found on entry, so guards do not nest. Declare it ahead of the
// work that needs real time, and end that work before the block ends.
struct RealTime {
    RealTime() { clock_set_default(&window_real_clock); }
    ~RealTime() { clock_set_default(&window_test_clock); }
};
} // namespace

// Lets a Mode travel through QTest::addColumn and QFETCH, which store values as QVariant. The
// macro specializes a Qt template and must stand at global scope, which is why the unnamed
// namespace is closed before it and reopened after it.
Q_DECLARE_METATYPE(pellsim::Mode)

namespace
{

// Bytes per page of the test images, so the page counts in the cases give sizes: 8 pages are 1024
// bytes, 80 pages are 10 KiB, and 8192 pages are 1048576 bytes, the size quoted in the refusal
// text.
const int PAGE_SIZE = 128;
// Limit for the QTRY macros, which count real milliseconds whatever the default clock is. It
// bounds a hang; a passing case goes on as soon as its condition holds.
const int UPGRADE_TIMEOUT_MS = 60000;
// The second line with no device: how to connect one.
const char *const connect_hint =
    "Connect a Pell x2 with its USB cable; the window finds it by itself.";

// Builds an image of pages * PAGE_SIZE bytes with a version marker inside. At least one page is
// needed: for "2.0.0" the marker and its terminator take 21 bytes from offset 64, ending at 85 of
// 128.
QByteArray firmware_image(int pages, const QByteArray &version)
{
    QByteArray image(pages * PAGE_SIZE, '\0');
    // The fill makes neighbouring pages differ, so a page written in its neighbour's place shows
    // up in the flash comparison: page 0 starts with 5 and page 1 with (128 * 13 + 5) & 0xFF =
    // 133. The pattern repeats after 256 bytes, which is two pages.
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xFF);
    const QByteArray marker = "PELLX2-VERSION=" + version;
    // As many bytes are replaced as are inserted, the terminating zero included, so the image
    // keeps its size and the pattern after the marker stays at its offsets.
    image.replace(0x40, marker.size() + 1, marker + '\0');
    return image;
}

// Acts on the file dialog as soon as it is shown modally; the static dialog call blocks.
void when_file_dialog_opens(std::function<void(QFileDialog *)> action)
{
    // The timer fires inside the event loop that the modal dialog runs, which is how the action
    // gets in while the caller is blocked. Arm it before opening the dialog.
    QTimer::singleShot(20, qApp, [action] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // The dialog may need longer than 20 ms to appear, so the function arms itself again until
        // a file dialog is the active modal widget. A call that is not followed by a dialog
        // therefore keeps polling.
        if (!dialog) {
            when_file_dialog_opens(action);
            return;
        }
        action(dialog);
    });
}

// Types the whole path into the dialog's file name field and accepts, as a user would.
void type_path_and_accept(QFileDialog *dialog, const QString &path)
{
    // "fileNameEdit" is the object name of the line edit in Qt's own widget-based file dialog. A
    // native platform dialog has no such child, and the check below would fail.
    auto *name_field = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name_field);
    name_field->setText(path);
    // QFileDialog declares accept() protected while QDialog has it public, hence the cast. The
    // call is virtual, so the file dialog's own checks of the typed name still run.
    static_cast<QDialog *>(dialog)->accept();
    // A file dialog stays open when it does not accept the name, for example because the file does
    // not exist. Visibility after accept() therefore tells whether the path was taken.
    if (dialog->isVisible()) {
        dialog->reject(); // never leave the test blocked in the dialog
        QFAIL("the file dialog did not take the typed path");
    }
}

// Counts the requests of one kind in the first device's log, each comparison adding 0 or 1. Tests
// call clear_requests() beforehand so that the number covers just the steps they look at.
int count_requests(pellsim::RequestKind kind)
{
    int n = 0;
    for (const pellsim::Request &request : pellsim::first_device().requests())
        n += request.kind == kind;
    return n;
}

// Takes a snapshot: the QByteArray constructor copies the bytes, so the result does not depend on
// the local vector and can be compared with an image, length and content both.
QByteArray flash_bytes(const pellsim::Device &device)
{
    const std::vector<uint8_t> flash = device.flash();
    return QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size()));
}

// The window's widgets, found as any client of the window finds them.
struct View {
    // Not owned. It dangles once the window is destroyed, so a View has to be built anew for each
    // window, as make_window() does.
    MainWindow *window;

    // Labels are told apart by position: findChildren() returns direct children in the order they
    // were added to the central widget, giving the status first and the line under it second.
    // Labels nested in other widgets are left out. Adding a label ahead of these two in the window
    // shifts both accessors.
    QList<QLabel *> labels() const
    {
        return window->centralWidget()->findChildren<QLabel *>(QString(),
                                                               Qt::FindDirectChildrenOnly);
    }
    QLabel *status_label() const { return labels().value(0); }
    QLabel *detail_label() const { return labels().value(1); }
    QString status() const { return status_label()->text(); }
    QString detail() const { return detail_label()->text(); }
    QProgressBar *bar() const { return window->centralWidget()->findChild<QProgressBar *>(); }
    // Buttons too are found by their order among the central widget's direct children, 0 for
    // loading and 1 for upgrading. value() returns a null pointer for an index past the end.
    QPushButton *button(int index) const
    {
        return window->centralWidget()
            ->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)
            .value(index);
    }
    QPushButton *load() const { return button(0); }
    QPushButton *upgrade() const { return button(1); }
    // Restricted to the window's direct children, so timers that belong to its child widgets are
    // not mistaken for the beat of the watch.
    QTimer *timer() const
    {
        return window->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    }
    QString title() const { return window->windowTitle(); }
};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

  private:
    // Replaced by make_window() and destroyed in cleanup(), so each case and each data row starts
    // with a fresh window and controller.
    std::unique_ptr<MainWindow> window;
    View view{nullptr};
    // Temporary home folder holding the firmware files, the history database and the dialog's
    // start folder. It lasts for the whole run, so what one case leaves in it is there for the
    // next.
    QTemporaryDir home;

    // Builds a window and points the view at it. With beat false the watch timer is stopped, and
    // the device is looked for when a test calls tick(), which makes the number of ticks exact.
    void make_window(bool beat)
    {
        // The new window is constructed before the assignment destroys the previous one, so both
        // exist for a moment. A test that needs the device released first resets the window
        // itself.
        window = std::make_unique<MainWindow>();
        view = View{window.get()};
        if (!beat)
            view.timer()->stop(); // ticks are driven by the tests
    }

    // One tick of the watch on the controller's thread, then what it told shown.
    void tick()
    {
        // The blocking connection holds the test until tick() has run on the controller's thread.
        // That thread must be a different one from the test's, since blocking on one's own thread
        // would deadlock.
        QVERIFY(QMetaObject::invokeMethod(window->controller(), &DeviceController::tick,
                                          Qt::BlockingQueuedConnection));
        // Signals sent from the controller's thread wait as posted events for the window.
        // Delivering them here brings the widgets up to date without running the event loop, so no
        // timer fires in between.
        QCoreApplication::sendPostedEvents(window.get());
    }

    // Returns the full path in the temporary home, or a null string when the file cannot be opened
    // or written completely. An existing file of that name is overwritten.
    QString write_file(const QString &name, const QByteArray &bytes)
    {
        const QString path = home.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // Goes through the real dialog. The action is armed first because the emit returns only when
    // the dialog has closed; for the same reason the lambda can hold `path` by reference.
    void choose_file(const QString &path)
    {
        when_file_dialog_opens([&](QFileDialog *dialog) { type_path_and_accept(dialog, path); });
        emit view.load()->released();
    }

    // Device found in `mode`, file chosen: the state from which the user presses "Upgrade".
    void ready_to_upgrade(pellsim::Mode mode, const QString &path)
    {
        // The file is chosen before the tick: a tick that finds a device with no file chosen logs
        // "No file selected", which callers of this helper do not expect.
        pellsim::first_device().plug(mode);
        choose_file(path);
        tick();
        // A failed check returns from this helper alone, not from the test that called it. The
        // failure is still recorded for the running case.
        QCOMPARE(view.status(), QString("Connected"));
        QVERIFY(view.upgrade()->isEnabled());
    }

    // One place for the path, used for the environment variable, for the removal before each case
    // and for the tests that write or read the database directly.
    QString history_path() const { return home.filePath("history.sqlite"); }

    // The upgrade is over once "Load File" is back.
    void wait_for_upgrade()
    {
        // Call this after the upgrade was started: the press disables the button, and before it
        // the condition already holds. The macro runs the event loop while it waits, which is what
        // delivers the controller's queued signals to the window.
        QTRY_VERIFY_WITH_TIMEOUT(view.load()->isEnabled(), UPGRADE_TIMEOUT_MS);
    }

  private slots:
    // Runs once, ahead of the first init(), so the environment variables are set before a window
    // exists. The folder made here is expected by later cases, and dialogStartFolder() puts it
    // back after removing it.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // The dialog starts in Desktop/vanto under the home folder; give it a known one.
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(QDir(home.path()).mkpath("Desktop/vanto"));
        qputenv("PELL_X2_HISTORY", history_path().toUtf8());
        // Windows are closed and opened again here; that ends no event loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // Runs before each case and each data row. The database goes together with the two side files
    // SQLite keeps in WAL mode, so that no leftover journal outlives it.
    void init()
    {
        // Each case starts with no history: an earlier case's upgrade would show on the line.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(history_path() + suffix);
        // The simulator is reset first, then tuned, and the window is built last, so its
        // controller meets the prepared device. After the reset the first device is attached,
        // running an application of version 1.0.0, which is why many cases tick without plugging
        // it.
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_reboot_delay_ms(50);
        make_window(false);
    }

    // Runs after failed cases as well. The window goes before the count, because a controller that
    // still holds its device keeps one handle open; a count other than 0 here is a leaked handle.
    void cleanup()
    {
        window.reset(); // its controller closes what it holds
        QCOMPARE(pellsim::open_handles(), 0);
    }

    void startState()
    {
        // Replaces the window from init() by one whose beat is running. The checks that follow do
        // not run the event loop, so no beat can fire and they see the window as constructed,
        // although a device is attached.
        make_window(true);
        QCOMPARE(view.status(), QString("Disconnected"));
        QCOMPARE(view.detail(), QString(connect_hint));
        QVERIFY(view.detail_label()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(view.bar()->value(), 0);
        QCOMPARE(view.bar()->minimum(), 0);
        QCOMPARE(view.bar()->maximum(), 100);
        QVERIFY(view.bar()->isTextVisible());
        QCOMPARE(view.load()->text(), QString("Load File"));
        QVERIFY(view.load()->isEnabled());
        QCOMPARE(view.upgrade()->text(), QString("Upgrade"));
        QVERIFY(!view.upgrade()->isEnabled());
        QCOMPARE(view.title(), QString());

        // Status, the line under it and the bar in column 1; the buttons across both columns.
        auto *grid = qobject_cast<QGridLayout *>(window->centralWidget()->layout());
        QVERIFY(grid);
        // Expected place of one widget in the grid. The starting column is derived from the span
        // below.
        struct Cell {
            int row;
            QWidget *widget;
            int column_span;
        };
        const Cell cells[] = {{0, view.status_label(), 1},
                              {1, view.detail_label(), 1},
                              {2, view.bar(), 1},
                              {3, view.load(), 2},
                              {4, view.upgrade(), 2}};
        for (const Cell &cell : cells) {
            int row, column, row_span, column_span;
            grid->getItemPosition(grid->indexOf(cell.widget), &row, &column, &row_span,
                                  &column_span);
            QCOMPARE(row, cell.row);
            // A widget spanning both columns starts at column 0, one spanning a single column sits
            // in column 1. The status has span 1 and is expected in column 1; "Load File" has span
            // 2 and is expected in column 0.
            QCOMPARE(column, cell.column_span == 2 ? 0 : 1);
            QCOMPARE(column_span, cell.column_span);
        }

        // The beat finds the attached device by itself.
        QCOMPARE(view.timer()->interval(), 300);
        QVERIFY(view.timer()->isActive());
        // The wait runs the event loop and so lets the timer fire. With a beat of 300 ms, 5000 ms
        // leave room for about 16 beats.
        QTRY_COMPARE_WITH_TIMEOUT(view.status(), QString("Connected"), 5000);
        QCOMPARE(view.title(), QString("Pell x2 v1.0.0"));
    }

    // What each of the controller's signals shows, from the state of a window that holds an
    // application with a file chosen and a half-full bar.
    void signalsShown()
    {
        // One signal and the complete look expected after it. The texts that a signal leaves alone
        // are listed too, so a slot that changes more than it should is noticed.
        struct Row {
            const char *name;
            std::function<void(DeviceController *)> emit_signal;
            QString status;
            QString detail_part; // empty: the line is empty
            QString title;
            int bar;
            int upgrade_enabled; // -1: left to the upgrade's own test, which starts from a press
        };
        // Builds the device description that the connected signal and a finished upgrade carry.
        const auto seen = [](int mode, bool has_version, const QString &version) {
            DeviceSeen s;
            s.mode = mode;
            s.has_version = has_version;
            s.version = version;
            return s;
        };
        // Builds a failed outcome in which the place the device was left decides the rest:
        // UPGRADE_LEFT_UNKNOWN gives found = false, and the application mode it then carries
        // describes no device.
        const auto failed = [](upgrade_error error, const char *reason, upgrade_left_in left) {
            UpgradeOutcome o;
            o.upgraded = false;
            o.error = error;
            o.reason = reason;
            o.left = left;
            o.found = left != UPGRADE_LEFT_UNKNOWN;
            o.device.mode = left == UPGRADE_LEFT_BOOTLOADER ? DEV_MODE_BOOT : DEV_MODE_APP;
            return o;
        };
        // Title left by the tick that precedes each signal. Rows expecting it state that their
        // signal does not touch the title.
        const QString before = "Pell x2 v1.0.0";
        const Row rows[] = {
            {"connected, application",
             [&](DeviceController *c) { emit c->connected(seen(DEV_MODE_APP, true, "3.1.4")); },
             "Connected", "", "Pell x2 v3.1.4", 50, 1},
            {"connected, empty version",
             [&](DeviceController *c) { emit c->connected(seen(DEV_MODE_APP, true, "")); },
             "Connected", "", "Pell x2 v", 50, 1},
            {"connected, no version",
             [&](DeviceController *c) { emit c->connected(seen(DEV_MODE_APP, false, "")); },
             "Connected", "", before, 50, 1},
            {"connected, bootloader",
             [&](DeviceController *c) { emit c->connected(seen(DEV_MODE_BOOT, false, "")); },
             "Connected", "", "Bootloader", 50, 1},
            {"absent", [](DeviceController *c) { emit c->not_connected(DeviceAbsence::Absent); },
             "Disconnected", connect_hint, before, 0, 1},
            {"no permission",
             [](DeviceController *c) { emit c->not_connected(DeviceAbsence::NoPermission); },
             "No permission to open the device", "70-pell-x2.rules (the package puts it in "
             "/usr/lib/udev/rules.d/", before, 0, 1},
            {"in use", [](DeviceController *c) { emit c->not_connected(DeviceAbsence::InUse); },
             "Device in use", "Another program", before, 0, 1},
            {"unanswered",
             [](DeviceController *c) { emit c->not_connected(DeviceAbsence::Unanswered); },
             "Disconnected", "", before, 50, 1},
            {"lost", [](DeviceController *c) { emit c->lost(); }, "Connected", "", before, 50, 1},
            {"stage", [](DeviceController *c) { emit c->stage_changed(UPGRADE_STAGE_VERIFYING); },
             "Connected", "Verifying the firmware", before, 50, 1},
            {"progress", [](DeviceController *c) { emit c->progress(50, 28672, 57344); },
             "Connected", "Writing 28 of 56 KiB", before, 50, 1},
            {"progress, 4 s into the writing",
             [](DeviceController *c) {
                 // The time left comes from the pace so far. The stage change marks the start,
                 // then 14336 of 57344 bytes after 4 s are 14 of 56 KiB, and the remaining 42 KiB
                 // at that pace take 12 s, shown as 0:12.
                 emit c->stage_changed(UPGRADE_STAGE_WRITING);
                 // Moves the virtual clock on by 4 s without a real wait. It has to stand between
                 // the two signals, since the elapsed time is measured between them.
                 window_test_clock.sleep_us(4000000);
                 emit c->progress(25, 14336, 57344);
             },
             "Connected", "Writing 14 of 56 KiB, 0:12 left", before, 25, 1},
            {"failed, left in the bootloader",
             [&](DeviceController *c) {
                 // The reason arrives as a lower-case phrase without a full stop; the line shows
                 // it as a sentence and adds where the device was left. With the device in its
                 // bootloader the title changes as well.
                 emit c->finished(failed(UPGRADE_ERR_IMAGE_TOO_LARGE,
                                         "the image (1048576 bytes) is larger than the "
                                         "application area (57344 bytes)",
                                         UPGRADE_LEFT_BOOTLOADER));
             },
             "Upgrading...Failed",
             "The image (1048576 bytes) is larger than the application area (57344 bytes).\nThe "
             "device was left in its bootloader",
             "Bootloader", 50, -1},
            {"failed, left running",
             [&](DeviceController *c) {
                 emit c->finished(failed(UPGRADE_ERR_REBOOT,
                                         "the device did not accept the reset request",
                                         UPGRADE_LEFT_APPLICATION));
             },
             "Upgrading...Failed", "The device was left running its application", before, 50, -1},
            {"failed, gone",
             [&](DeviceController *c) {
                 // Nothing was found after this failure, so the title keeps the last known version
                 // and the line says that the device is not on the bus.
                 emit c->finished(failed(UPGRADE_ERR_BOOTLOADER_LOST,
                                         "the bootloader did not come up within 5 s",
                                         UPGRADE_LEFT_UNKNOWN));
             },
             "Upgrading...Failed", "not found on the bus", before, 50, -1},
            {"succeeded",
             [&](DeviceController *c) {
                 // A success carries the device as it was found again, and the new title comes
                 // from that version.
                 UpgradeOutcome o;
                 o.upgraded = true;
                 o.stage = UPGRADE_STAGE_DONE;
                 o.left = UPGRADE_LEFT_APPLICATION;
                 o.found = true;
                 o.device = seen(DEV_MODE_APP, true, "2.0.0");
                 emit c->finished(o);
             },
             "Upgrading...Success", "runs its new firmware", "Pell x2 v2.0.0", 50, -1},
        };

        const QString path = write_file("fw.bin", firmware_image(8, "2.0.0"));
        for (const Row &row : rows) {
            // A fresh window for each row, so that no text, title or button state carries over
            // from the signal before.
            make_window(false);
            choose_file(path);
            tick();
            QCOMPARE(view.title(), before);
            // Half full, so that a signal that empties the bar (0) can be told from one that
            // leaves it alone (50).
            view.bar()->setValue(50);
            // Emitted on the test's own thread, where the window lives too, so its slots run
            // inside the emit and the result can be checked at once.
            row.emit_signal(window->controller());
            // Put in front of both sides of the comparisons, so that a failure message names the
            // row.
            const QString where = QString(row.name) + ": ";
            QCOMPARE(where + view.status(), where + row.status);
            if (row.detail_part.isEmpty())
                QCOMPARE(where + view.detail(), where);
            else
                QVERIFY2(view.detail().contains(row.detail_part),
                         qPrintable(where + view.detail()));
            QCOMPARE(where + view.title(), where + row.title);
            QCOMPARE(view.bar()->value(), row.bar);
            if (row.upgrade_enabled >= 0)
                QCOMPARE(view.upgrade()->isEnabled(), row.upgrade_enabled == 1);
        }
    }

    // A connected device's last upgrade from the history is the second line; device text in
    // it is made safe. A failed attempt after it does not count as its last upgrade.
    void lastUpgradeOnSecondLine()
    {
        {
            // The writer lives in a block of its own and is destroyed before the window looks the
            // device up.
            history_writer writer(history_path().toStdString(), "earlier");
            history_row row;
            row.started = "2026-12-17T10:31:40Z";
            row.serial = "PX2-0001";
            row.version_before = "1.0.0";
            // The escape byte in the stored version must come out as the four visible characters
            // \x1b, while the printable text after it stays as it is.
            row.version_after = "2.0.0\x1b[2J";
            row.outcome = "upgraded";
            writer.complete(-1, row);
            // A later attempt of the same device. If failures counted, the line would show 11:00
            // instead of 10:31.
            row.started = "2026-12-17T11:00:00Z";
            row.outcome = "failed";
            writer.complete(-1, row);
            // A successful and later upgrade under another serial number. It must not appear
            // either, so the lookup has to go by the serial of the connected device.
            history_row other = row;
            other.serial = "PX2-0002";
            other.outcome = "upgraded";
            writer.complete(-1, other);
        }
        pellsim::first_device().plug(pellsim::Mode::Application);
        tick();
        QCOMPARE(view.status(), QString("Connected"));
        // The start time is shown to the minute: 10:31:40 becomes 10:31.
        QCOMPARE(view.detail(), QString("Last upgraded 2026-12-17 10:31 from 1.0.0 to 2.0.0\\x1b[2J"));
    }

    // The window's own upgrade is a row, and the line shows it once the device is back.
    void upgradeIsRemembered()
    {
        const QString path = write_file("fw.bin", firmware_image(96, "2.0.0"));
        ready_to_upgrade(pellsim::Mode::Application, path);
        QCOMPARE(view.detail(), QString());
        // The press logs the chosen path, which QDebug prints in quotes. The expectation must be
        // set before the press, and the case fails if the message does not come. The other upgrade
        // cases do the same.
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit view.upgrade()->released();
        wait_for_upgrade();
        QCOMPARE(view.status(), QString("Upgrading...Success"));
        std::string reason, notice;
        auto store = history_store::open(history_path().toStdString(), 1000, &reason, &notice);
        QVERIFY(store);
        std::vector<history_row> rows;
        // A filter left at its defaults selects the whole history. As init() removed the earlier
        // database, exactly one row means that the upgrade was recorded once.
        QVERIFY(store->query(history_filter{}, &rows, &reason));
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows[0].program, std::string("pell-x2-upgrader"));
        QCOMPARE(rows[0].outcome, std::string("upgraded"));
        QCOMPARE(rows[0].version_before, std::string("1.0.0"));
        QCOMPARE(rows[0].version_after, std::string("2.0.0"));
        QCOMPARE(rows[0].image_path, path.toStdString());
        QCOMPARE(rows[0].left_in, std::string("application"));
        // Destroyed explicitly because make_window() alone would build the new window while the
        // old one still holds the device. Until the next line the view points to a destroyed
        // window.
        window.reset(); // a new window meets the device again
        make_window(false);
        tick();
        // The date between the two parts depends on when the test runs, so just the beginning and
        // the end are compared.
        QVERIFY2(view.detail().startsWith("Last upgraded ") &&
                     view.detail().endsWith(" from 1.0.0 to 2.0.0"),
                 qPrintable(view.detail()));
    }

    // The reason of a failure stays while the device is away, and goes once one is connected.
    void failureReasonStaysUntilConnected()
    {
        UpgradeOutcome failed;
        failed.error = UPGRADE_ERR_BOOTLOADER_LOST;
        failed.reason = "the bootloader did not come up within 5 s";
        DeviceController *controller = window->controller();
        // The signals are emitted without an upgrade behind them, which leaves the order of
        // outcome, absence and return entirely to the test.
        emit controller->finished(failed);
        emit controller->not_connected(DeviceAbsence::Absent);
        QCOMPARE(view.status(), QString("Disconnected"));
        QVERIFY2(view.detail().startsWith("The bootloader did not come up within 5 s."),
                 qPrintable(view.detail()));
        // A connection drops the remembered reason. The absence after it proves that: the same
        // signal that kept the reason above now shows the connection hint.
        emit controller->connected(DeviceSeen{});
        QCOMPARE(view.detail(), QString());
        emit controller->not_connected(DeviceAbsence::Absent);
        QCOMPARE(view.detail(), QString(connect_hint));
    }

    void watch_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<bool>("file_chosen");
        QTest::addColumn<QString>("title");

        using pellsim::Mode;
        // The file column decides whether "Upgrade" is enabled, the mode column decides the title.
        // A bootloader shows no version.
        QTest::newRow("application") << Mode::Application << true << "Pell x2 v1.0.0";
        QTest::newRow("application, no file") << Mode::Application << false << "Pell x2 v1.0.0";
        QTest::newRow("bootloader") << Mode::Bootloader << true << "Bootloader";
    }

    // Found by a tick; later ticks only keep it alive and change nothing on the screen.
    void watch()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(bool, file_chosen);
        QFETCH(QString, title);

        pellsim::first_device().plug(mode);
        // The message expected in the other branch is logged by the tick below, when it finds a
        // device and no file is chosen.
        if (file_chosen)
            choose_file(write_file("fw.bin", firmware_image(8, "2.0.0")));
        else
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n");
        tick();
        QCOMPARE(view.status(), QString("Connected"));
        QCOMPARE(view.title(), title);
        QCOMPARE(view.upgrade()->isEnabled(), file_chosen);

        // Drops the requests made while finding the device, so that the counts below belong to the
        // two ticks that follow.
        pellsim::first_device().clear_requests();
        // A marker no code of the window would set: if a later tick wrote the title again, even
        // with the same text as before, the marker would be gone.
        window->setWindowTitle("kept");
        tick();
        tick();
        // One memory request per tick, and by the total on the next line nothing else. The ticks
        // do reach the device although the screen stays the same.
        QCOMPARE(count_requests(pellsim::RequestKind::Mem), 2);
        QCOMPARE(pellsim::first_device().requests().size(), size_t(2));
        QCOMPARE(view.title(), QString("kept"));
        QCOMPARE(view.status(), QString("Connected"));
    }

    // The first tick after the device left only lets it go; the next one shows it.
    void unplugWhileHeld()
    {
        choose_file(write_file("fw.bin", firmware_image(8, "2.0.0")));
        tick();
        QVERIFY(view.upgrade()->isEnabled());
        // A value the window did not set itself, to tell the tick that leaves the bar alone from
        // the one that resets it.
        view.bar()->setValue(42);

        pellsim::first_device().unplug();
        // This tick finds the held device gone and closes its handle. The screen still says
        // "Connected", because the search for a device is left to the next tick.
        tick();
        QCOMPARE(pellsim::open_handles(), 0);
        QCOMPARE(view.status(), QString("Connected"));
        QCOMPARE(view.bar()->value(), 42);

        // With nothing held, this tick searches, finds no device and reports the absence, which
        // empties the bar. Title and "Upgrade" keep their state, so the button can be pressed with
        // no device held.
        tick();
        QCOMPARE(view.status(), QString("Disconnected"));
        QCOMPARE(view.bar()->value(), 0);
        QCOMPARE(view.title(), QString("Pell x2 v1.0.0"));
        QVERIFY(view.upgrade()->isEnabled());

        // "Upgrade" with no device held now.
        emit view.upgrade()->released();
        QCOMPARE(view.status(), QString("Error: No Device"));
    }

    void chooseFileInDialog()
    {
        const QString path = write_file("pell-x2-3.0.0.bin", firmware_image(8, "3.0.0"));
        // Connects the device with no file chosen, which leaves "Upgrade" disabled. The choice
        // below then enables it at once, without a further tick.
        tick();
        QVERIFY(!view.upgrade()->isEnabled());

        QString start_folder, caption;
        QStringList filters;
        // The dialog's properties are read before the path is typed, as the dialog exists only
        // while the static call blocks. The results go into the locals above by reference.
        when_file_dialog_opens([&](QFileDialog *dialog) {
            start_folder = dialog->directory().absolutePath();
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            type_path_and_accept(dialog, path);
        });
        emit view.load()->released();

        QCOMPARE(start_folder, home.filePath("Desktop/vanto"));
        QCOMPARE(caption, QString("Open File"));
        QCOMPARE(filters, QStringList{"Firmware (*.bin)"});
        QCOMPARE(view.load()->text(), QString("pell-x2-3.0.0.bin"));
        QVERIFY(view.upgrade()->isEnabled());

        // Cancelling forgets the file but leaves the button texts and states alone.
        when_file_dialog_opens([](QFileDialog *dialog) { dialog->reject(); });
        emit view.load()->released();
        QCOMPARE(view.status(), QString("Error: No File Selected"));
        QCOMPARE(view.load()->text(), QString("pell-x2-3.0.0.bin"));
        QVERIFY(view.upgrade()->isEnabled());

        // The button is still enabled and still names the file, yet the press is refused: the
        // choice itself was dropped by the cancelled dialog.
        QTest::ignoreMessage(QtDebugMsg, "No file selected\n");
        emit view.upgrade()->released();
        QCOMPARE(view.status(), QString("Error: No File"));
    }

    // Desktop/vanto when it exists, else the folder of the last image chosen, else home.
    void dialogStartFolder()
    {
        const QString vanto = home.filePath("Desktop/vanto");
        const QString images = home.filePath("images");
        QVERIFY(QDir().mkpath(images));
        const QString image = images + "/fw.bin";
        // Creates an empty file and closes it again when the temporary object goes. It has to
        // exist, because the dialog does not accept a name it cannot find.
        QVERIFY(QFile(image).open(QIODevice::WriteOnly));

        QStringList folders;
        // Opens the dialog once, notes the folder it starts in and then lets `then` finish it.
        const auto open_and = [&](std::function<void(QFileDialog *)> then) {
            when_file_dialog_opens([&, then](QFileDialog *dialog) {
                folders << dialog->directory().absolutePath();
                then(dialog);
            });
            emit view.load()->released();
        };
        // Four openings follow. Without Desktop/vanto the first two start in the home folder, and
        // the second chooses an image; the third starts in that image's folder; once Desktop/vanto
        // is back, the fourth starts there in spite of the remembered folder.
        QVERIFY(QDir(vanto).removeRecursively());
        open_and([](QFileDialog *dialog) { dialog->reject(); });
        open_and([&](QFileDialog *dialog) { type_path_and_accept(dialog, image); });
        open_and([](QFileDialog *dialog) { dialog->reject(); });
        // Needed for the fourth opening and also for later cases, since initTestCase() makes this
        // folder just once.
        QVERIFY(QDir().mkpath(vanto));
        open_and([](QFileDialog *dialog) { dialog->reject(); });
        QCOMPARE(folders, (QStringList{home.path(), home.path(), images, vanto}));
    }

    void upgradeRefused_data()
    {
        QTest::addColumn<bool>("file_chosen");
        QTest::addColumn<bool>("device_held");
        QTest::addColumn<QString>("expected");

        // With both missing, the message names the file: that check comes before the one for the
        // device.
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
            choose_file(write_file("fw.bin", firmware_image(8, "2.0.0")));
        // The first device is attached after init(), so a case without one has to unplug it before
        // the tick.
        if (!device_held)
            pellsim::first_device().unplug();
        else if (!file_chosen)
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n"); // from the tick
        tick();
        // make_window(false) stopped the timer. It is started so that the check below can tell
        // that a refused press does not stop the watch; no event loop runs in between, so it does
        // not fire.
        view.timer()->start();
        view.bar()->setValue(17);
        window->setWindowTitle("before");
        // A second expectation, for the press itself; the one above was used up by the tick.
        if (!file_chosen)
            QTest::ignoreMessage(QtDebugMsg, "No file selected\n");
        // The tick may have talked to the device. From here on the log must stay empty, as a
        // refused press sends nothing.
        pellsim::first_device().clear_requests();

        // Calls the slot by name through the meta-object system. Renaming upgrade_click in the
        // window still compiles and fails here at run time.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "upgrade_click"));
        QCOMPARE(view.status(), expected);
        QCOMPARE(view.title(), QString("before"));
        QCOMPARE(view.bar()->value(), 17);
        QVERIFY(view.timer()->isActive());
        QVERIFY(view.load()->isEnabled());
        QVERIFY(pellsim::first_device().requests().empty());
    }

    void upgrade_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("failing_write"); // 0: none
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail_part");
        QTest::addColumn<QString>("title");
        // "Upgrade" afterwards: off after a success, and after a refused image until another
        // file is chosen.
        QTest::addColumn<bool>("upgrade_after");

        using pellsim::Mode;
        // Ten pages are 1280 bytes, which fits the application area. The row starts in the
        // bootloader, so no reboot into it is needed first.
        QTest::newRow("success") << Mode::Bootloader << 10 << 0 << "Upgrading...Success"
                                 << "runs its new firmware"
                                 << "Pell x2 v2.0.0" << false;
        // The value 2 lets two writes pass and refuses the third, which the message counts from 1
        // as page 3. "Upgrade" stays available, so the same file can be tried again.
        QTest::newRow("write refused")
            << Mode::Bootloader << 10 << 2 << "Upgrading...Failed"
            << "The write of page 3 failed: refused with status -1.\n"
               "The device was left in its bootloader"
            << "Bootloader" << true;
        // 8192 pages of 128 bytes are 1048576 bytes, more than the 57344 of the application area.
        // The same file would be refused again, hence "Upgrade" stays off.
        QTest::newRow("1 MiB image")
            << Mode::Bootloader << 8192 << 0 << "Upgrading...Failed"
            << "The image (1048576 bytes) is larger than the application area (57344 bytes).\n"
               "The device was left in its bootloader"
            << "Bootloader" << false;
    }

    void upgrade()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(int, pages);
        QFETCH(int, failing_write);
        QFETCH(QString, status);
        QFETCH(QString, detail_part);
        QFETCH(QString, title);
        QFETCH(bool, upgrade_after);

        const QByteArray image = firmware_image(pages, "2.0.0");
        const QString path = write_file("fw.bin", image);
        ready_to_upgrade(mode, path);
        // The fault is set after the device was found and before the press, so it meets the writes
        // of this upgrade.
        if (failing_write)
            pellsim::first_device().inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::FlashWrite,
                            failing_write);

        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        // The slot runs inside the emit. The checks up to the wait see the upgrading look before
        // the event loop has delivered anything from the controller.
        emit view.upgrade()->released();
        QCOMPARE(view.title(), QString("Upgrading"));
        QCOMPARE(view.status(), QString("Upgrading...Please Wait"));
        QVERIFY(!view.load()->isEnabled());
        QVERIFY(!view.upgrade()->isEnabled());
        QVERIFY(!view.timer()->isActive());
        wait_for_upgrade();

        QCOMPARE(view.status(), status);
        QVERIFY2(view.detail().contains(detail_part), qPrintable(view.detail()));
        QCOMPARE(view.title(), title);
        const bool success = status == "Upgrading...Success";
        QCOMPARE(view.upgrade()->isEnabled(), upgrade_after);
        // Restarted by the end of the upgrade, on success and failure alike; the test itself had
        // left the timer stopped.
        QVERIFY(view.timer()->isActive());
        QCOMPARE(pellsim::open_handles(), 1); // held again
        // The tick finds the device connected, which would normally enable "Upgrade" with a file
        // chosen. The refusal has to outlast it, until a different file is picked.
        if (!success && !upgrade_after) { // a refused image: the next tick changes nothing
            tick();
            QVERIFY(!view.upgrade()->isEnabled());
            choose_file(write_file("other.bin", firmware_image(10, "2.0.0")));
            QVERIFY(view.upgrade()->isEnabled());
        }
        if (success) {
            QCOMPARE(view.bar()->value(), 100);
            // The comparison covers length and content, so a missing, swapped or altered page
            // fails it.
            QCOMPARE(flash_bytes(pellsim::first_device()), image);
        }
    }

    // The line under the status follows the upgrade's stages, the look stays the upgrading one,
    // and presses of the buttons start nothing meanwhile.
    void stageLineDuringUpgrade()
    {
        const QString path = write_file("fw.bin", firmware_image(80, "2.0.0")); // 10 KiB
        ready_to_upgrade(pellsim::Mode::Application, path);                     // both reboots
        // Removes what finding the device has logged, so that the counts at the end belong to this
        // upgrade.
        pellsim::first_device().clear_requests();

        // After the window's own slot has shown each stage and step: what it shows then.
        QStringList lines, wrong_looks;
        // Runs at each stage and progress signal. It notes a text only when it differs from the
        // last one noted, and collects looks other than the upgrading one for a single check at
        // the end.
        const auto look_at_window = [&] {
            if (lines.isEmpty() || lines.last() != view.detail())
                lines << view.detail();
            const QString look = view.status() + " | " + view.title();
            if (look != "Upgrading...Please Wait | Upgrading")
                wrong_looks << look;
            // Emitting the signal reaches the slots even though the buttons are disabled, so the
            // slots themselves have to ignore it. Otherwise a dialog would open and block, or a
            // second upgrade would begin.
            emit view.load()->released();
            emit view.upgrade()->released();
        };
        DeviceController *controller = window->controller();
        // Connected after the window's own slots, so it is called after them. With `this` as
        // context the lambda runs on the test's thread, where it may touch widgets, and not on the
        // controller's.
        connect(controller, &DeviceController::stage_changed, this, look_at_window);
        connect(controller, &DeviceController::progress, this, look_at_window);
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit view.upgrade()->released();
        wait_for_upgrade();
        // The lambda refers to locals of this method, while the controller lives on until
        // cleanup(). The connection has to end before they do.
        disconnect(controller, nullptr, this, nullptr);

        QCOMPARE(wrong_looks, QStringList());
        // Writing, with the time left as the command line shows it.
        const QStringList expected = {"Rebooting the device into its bootloader",
                                      "Writing 5 of 10 KiB, \\d+:\\d\\d left",
                                      "Verifying the firmware",
                                      "Restarting the device with its new firmware"};
        int at = 0;
        for (const QString &line : expected) {
            // Each search starts at the previous match, which enforces the order of the stages
            // while allowing other lines in between. The pattern is anchored, so it must match the
            // whole line.
            at = int(lines.indexOf(
                QRegularExpression(QRegularExpression::anchoredPattern(line)), at));
            QVERIFY2(at >= 0, qPrintable(line + " not in: " + lines.join(" / ")));
        }
        QCOMPARE(view.status(), QString("Upgrading...Success"));
        // Exactly one verification and one completion: the presses made during the upgrade did not
        // start another.
        QCOMPARE(count_requests(pellsim::RequestKind::Verify), 1);
        QCOMPARE(count_requests(pellsim::RequestKind::Done), 1);
    }

    // Closed during an upgrade, the window stays, says why, and closes once it has ended.
    void closeDuringUpgrade()
    {
        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path = write_file("fw.bin", image);
        ready_to_upgrade(pellsim::Mode::Application, path);
        // init() leaves the window hidden. It has to be visible for the test to see that closing
        // is first refused and later carried out.
        window->show();
        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit view.upgrade()->released();
        // close() returns false when the window ignores the close event.
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QVERIFY2(view.detail().contains("The window closes when the upgrade has ended."),
                 qPrintable(view.detail()));
        // The test does not call close() again: the window carries out the earlier request itself.
        // It is then hidden but still owned by the test, so its labels can be read below.
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), UPGRADE_TIMEOUT_MS);
        QVERIFY(pellsim::first_device().done_received());
        QCOMPARE(flash_bytes(pellsim::first_device()), image);
        QCOMPARE(view.status(), QString("Upgrading...Success"));
    }

    // Destroyed mid-upgrade, the window lets the upgrade finish rather than cut the flash short.
    void destroyedDuringUpgrade()
    {
        // Declared first, so that real time lasts beyond window.reset() below and the upgrade ends
        // on the clock it began with.
        RealTime real_time;
        const QByteArray image = firmware_image(10, "2.0.0");
        ready_to_upgrade(pellsim::Mode::Bootloader, write_file("fw.bin", image));
        emit view.upgrade()->released();
        // A bar above 0 shows that pages have been written, so the window is destroyed in the
        // middle of the flashing.
        QTRY_VERIFY_WITH_TIMEOUT(view.bar()->value() > 0, UPGRADE_TIMEOUT_MS); // under way
        QTest::ignoreMessage(QtDebugMsg, "Window Exiting");
        // Blocks until the controller has finished. The checks after it wait for nothing, so the
        // completed flash and the closed handle must be there when the destructor returns.
        window.reset();
        QVERIFY(pellsim::first_device().done_received());
        QCOMPARE(flash_bytes(pellsim::first_device()), image);
        QCOMPARE(pellsim::open_handles(), 0);
    }

    // A second Pell x2 on the bus changes nothing the window shows or holds.
    void secondDeviceChangesNothing()
    {
        tick();
        window->setWindowTitle("kept");
        // Added in bootloader mode, so that switching over to it would replace the marker title.
        pellsim::Device &other = pellsim::add_device("1-2", "PX2-0002", pellsim::Mode::Bootloader);
        tick();
        tick();
        QCOMPARE(view.status(), QString("Connected"));
        QCOMPARE(view.title(), QString("kept"));
        // The second device is neither opened nor sent a request while the first is held.
        QVERIFY(other.requests().empty());
        QCOMPARE(other.open_handles(), 0);
    }

    // The upgrade, and the search after it, follow the held device. A device comes back from a
    // reboot at the end of the bus's list, so the first device found would be the other one.
    void upgradeFollowsHeldDevice_data()
    {
        QTest::addColumn<pellsim::Mode>("second_mode");
        QTest::addColumn<int>("held_index");

        using pellsim::Mode;
        // Both devices run their application here, and the first is taken. In the next row the
        // first still runs its application while the second is in its bootloader, and the second
        // is the one held.
        QTest::newRow("first device held, from the application") << Mode::Application << 0;
        QTest::newRow("second device held, from the bootloader") << Mode::Bootloader << 1;
    }

    void upgradeFollowsHeldDevice()
    {
        QFETCH(pellsim::Mode, second_mode);
        QFETCH(int, held_index);

        pellsim::Device &second = pellsim::add_device("1-2", "PX2-0002", second_mode);
        // Names the two devices by their part in the case, so the checks below read the same for
        // both rows.
        pellsim::Device &held = held_index == 0 ? pellsim::first_device() : second;
        pellsim::Device &other = held_index == 0 ? second : pellsim::first_device();
        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path = write_file("fw.bin", image);
        choose_file(path);
        tick();
        // Confirms that the tick took the device the row expects, before the upgrade relies on it.
        QCOMPARE(held.open_handles(), 1);
        // Whatever the search sent to the other device is dropped. From here on it must receive
        // nothing, neither during the upgrade nor when the held device is looked for again.
        other.clear_requests();

        QTest::ignoreMessage(QtDebugMsg, QString("\"%1\"").arg(path).toUtf8().constData());
        emit view.upgrade()->released();
        wait_for_upgrade();

        QCOMPARE(view.status(), QString("Upgrading...Success"));
        QCOMPARE(view.title(), QString("Pell x2 v2.0.0"));
        QCOMPARE(held.open_handles(), 1);
        QCOMPARE(flash_bytes(held), image);
        QVERIFY(other.requests().empty());
        QCOMPARE(other.open_handles(), 0);
    }
};

// Provides main() with a QApplication and runs the private slots in their order of declaration.
// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included below it.
QTEST_MAIN(MainWindowTest)
#include "test_mainwindow.moc"
