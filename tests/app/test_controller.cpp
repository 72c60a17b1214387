// The device controller alone, over the simulated Pell x2, without any widget: what it tells by
// its signals when a device comes, goes, may not be opened, stops answering, and how an upgrade
// goes and ends. Most cases call its slots on the test's own thread, which makes each tick one
// plain call; one case runs it on a thread of its own, as the window does.
#include "common/capture.h"
#include "device_controller.h"
#include "sim/pellsim.h"
#include "support/clock.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(pellsim::Mode)


namespace
{

// The controller's upgrades pause and wait on a virtual clock: no real reboot pause is waited for.
virtual_clock controller_test_clock;
const bool on_virtual_clock = (clock_set_default(&controller_test_clock), true);

const int PAGE_SIZE = 128;

QByteArray firmware_image(int pages, const QByteArray &version)
{
    QByteArray image(pages * PAGE_SIZE, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xFF);
    const QByteArray marker = "PELLX2-VERSION=" + version;
    image.replace(0x40, marker.size() + 1, marker + '\0');
    return image;
}

int count_requests(pellsim::RequestKind kind)
{
    int n = 0;
    for (const pellsim::Request &request : pellsim::first_device().requests())
        n += request.kind == kind;
    return n;
}

QByteArray flash_bytes()
{
    const std::vector<uint8_t> flash = pellsim::first_device().flash();
    return QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size()));
}

template <typename T> T arg0(const QSignalSpy &spy, int call = 0)
{
    return spy.at(call).at(0).value<T>();
}

} // namespace

class ControllerTest : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<DeviceController> controller;
    std::unique_ptr<QSignalSpy> connected, not_connected, lost, stages, progress, finished;
    QTemporaryDir dir;

    QString write_file(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // Every signal emitted since the spies were made.
    int emitted() const
    {
        return int(connected->size() + not_connected->size() + lost->size() + stages->size() +
                   progress->size() + finished->size());
    }

    UpgradeOutcome upgrade(const QString &path)
    {
        controller->upgrade(path);
        if (finished->size() != 1)
            return UpgradeOutcome{};
        return arg0<UpgradeOutcome>(*finished);
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // A history of this program's own: another run's rows would add a line to what it sees.
        qputenv("PELL_X2_HISTORY", dir.filePath("history.sqlite").toUtf8());
    }

    void init()
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
        pellsim::first_device().set_reboot_delay_ms(50);
        controller = std::make_unique<DeviceController>();
        DeviceController *c = controller.get();
        connected = std::make_unique<QSignalSpy>(c, &DeviceController::connected);
        not_connected = std::make_unique<QSignalSpy>(c, &DeviceController::not_connected);
        lost = std::make_unique<QSignalSpy>(c, &DeviceController::lost);
        stages = std::make_unique<QSignalSpy>(c, &DeviceController::stage_changed);
        progress = std::make_unique<QSignalSpy>(c, &DeviceController::progress);
        finished = std::make_unique<QSignalSpy>(c, &DeviceController::finished);
    }

    void cleanup()
    {
        controller.reset(); // closes what it holds
        QCOMPARE(pellsim::open_handles(), 0);
    }

    void pluggedIn_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<QString>("device_version");
        QTest::addColumn<QByteArray>("version_reply"); // empty: the device's own
        QTest::addColumn<bool>("has_version");

        using pellsim::Mode;
        QTest::newRow("application") << Mode::Application << "1.0.0" << QByteArray() << true;
        QTest::newRow("empty version") << Mode::Application << "" << QByteArray() << true;
        QTest::newRow("longest version that fits")
            << Mode::Application << QString(31, '7') << QByteArray() << true;
        QTest::newRow("version too long")
            << Mode::Application << QString(32, 'x') << QByteArray() << false;
        QTest::newRow("no version key")
            << Mode::Application << "1.0.0" << QByteArray("\x82\x00\xa0", 3) << false;
        QTest::newRow("bootloader") << Mode::Bootloader << "1.0.0" << QByteArray() << false;
    }

    // Found and held; the version when the application tells one that fits.
    void pluggedIn()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(QString, device_version);
        QFETCH(QByteArray, version_reply);
        QFETCH(bool, has_version);

        pellsim::first_device().set_app_version(device_version.toStdString());
        if (!version_reply.isEmpty())
            pellsim::first_device().set_reply(pellsim::RequestKind::Version,
                               std::vector<uint8_t>(version_reply.begin(), version_reply.end()));
        pellsim::first_device().plug(mode);

        StdoutCapture out;
        controller->tick();
        const std::string console = out.text();
        out.restore();

        QCOMPARE(connected->size(), 1);
        QCOMPARE(emitted(), 1);
        const DeviceSeen seen = arg0<DeviceSeen>(*connected);
        QCOMPARE(seen.mode,
                 mode == pellsim::Mode::Bootloader ? int(DEV_MODE_BOOT) : int(DEV_MODE_APP));
        QCOMPARE(seen.has_version, has_version);
        QCOMPARE(seen.version, has_version ? device_version : QString());
        const bool asked = mode == pellsim::Mode::Application;
        QCOMPARE(count_requests(pellsim::RequestKind::Version), asked ? 1 : 0);
        const bool line = asked && !has_version;
        QCOMPARE(console.find("device data does not have version string\n") != std::string::npos,
                 line);
        QCOMPARE(pellsim::open_handles(), 1);

        // Later ticks only keep it alive, and say nothing while it answers.
        pellsim::first_device().clear_requests();
        controller->tick();
        controller->tick();
        QCOMPARE(pellsim::first_device().requests().size(), size_t(2));
        QCOMPARE(count_requests(pellsim::RequestKind::Mem), 2);
        QCOMPARE(emitted(), 1);
    }

    void nothingOnTheBus()
    {
        pellsim::first_device().unplug();
        controller->tick();
        controller->tick();
        QCOMPARE(not_connected->size(), 2);
        QCOMPARE(arg0<DeviceAbsence>(*not_connected), DeviceAbsence::Absent);
        QCOMPARE(emitted(), 2);
    }

    // The first tick after the device left lets it go; the next one finds nothing.
    void unplugged()
    {
        controller->tick();
        QCOMPARE(connected->size(), 1);
        pellsim::first_device().unplug();
        controller->tick();
        QCOMPARE(lost->size(), 1);
        QCOMPARE(pellsim::open_handles(), 0);
        QCOMPARE(not_connected->size(), 0);
        controller->tick();
        QCOMPARE(arg0<DeviceAbsence>(*not_connected), DeviceAbsence::Absent);
    }

    // A held device that stops answering is let go; opened again, it does not answer its
    // version query and is dropped at once.
    void stopsAnswering()
    {
        controller->tick();
        QCOMPARE(connected->size(), 1);
        pellsim::first_device().set_silent(true);
        controller->tick();
        QCOMPARE(lost->size(), 1);
        QCOMPARE(pellsim::open_handles(), 0);
        controller->tick();
        QCOMPARE(arg0<DeviceAbsence>(*not_connected), DeviceAbsence::Unanswered);
        QCOMPARE(pellsim::open_handles(), 0);
        pellsim::first_device().set_silent(false);
        controller->tick();
        QCOMPARE(connected->size(), 2);
    }

    // Listed but not to be opened: said on every tick, the hint to standard error only once
    // until a device was held again.
    void noPermission()
    {
        const char *const HINT_END = "sudo udevadm control --reload-rules && sudo udevadm trigger";
        pellsim::first_device().set_access_denied(true);
        StderrCapture err;
        for (int i = 0; i < 3; ++i)
            controller->tick();
        std::string hint = err.text();
        err.restore();
        QCOMPARE(not_connected->size(), 3);
        for (const QList<QVariant> &call : *not_connected)
            QCOMPARE(call.at(0).value<DeviceAbsence>(), DeviceAbsence::NoPermission);
        QVERIFY2(hint.find(HINT_END) != std::string::npos, hint.c_str());
        QCOMPARE(hint.find(HINT_END), hint.rfind(HINT_END));
        QVERIFY(hint.find("70-pell-x2.rules") != std::string::npos);
        QVERIFY(hint.find(pellsim::first_device().path()) != std::string::npos);

        pellsim::first_device().set_access_denied(false);
        pellsim::first_device().plug(pellsim::Mode::Application);
        controller->tick();
        QCOMPARE(connected->size(), 1);
    }

    // The image is read once: another file put in its place during the reboot is not written.
    void upgradeWritesTheFileAsItWasRead()
    {
        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path = write_file("fw.bin", image);
        pellsim::first_device().plug(pellsim::Mode::Application);
        controller->tick();
        connect(controller.get(), &DeviceController::stage_changed, this,
                [&](upgrade_stage stage) {
                    if (stage == UPGRADE_STAGE_REBOOTING)
                        write_file("fw.bin", firmware_image(10, "6.6.6"));
                });

        const UpgradeOutcome outcome = upgrade(path);
        disconnect(controller.get(), nullptr, this, nullptr);

        QVERIFY(outcome.upgraded);
        QCOMPARE(flash_bytes(), image);
        QCOMPARE(outcome.device.version, QString("2.0.0"));
    }

    void upgradeSucceeds_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<QList<int>>("expected_stages");

        QTest::newRow("from the bootloader")
            << pellsim::Mode::Bootloader
            << QList<int>{UPGRADE_STAGE_CHECKING, UPGRADE_STAGE_WRITING, UPGRADE_STAGE_VERIFYING,
                          UPGRADE_STAGE_RESTARTING, UPGRADE_STAGE_DONE};
        QTest::newRow("from the application")
            << pellsim::Mode::Application
            << QList<int>{UPGRADE_STAGE_REBOOTING, UPGRADE_STAGE_CHECKING, UPGRADE_STAGE_WRITING,
                          UPGRADE_STAGE_VERIFYING, UPGRADE_STAGE_RESTARTING, UPGRADE_STAGE_DONE};
    }

    void upgradeSucceeds()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(QList<int>, expected_stages);

        const QByteArray image = firmware_image(10, "2.0.0");
        const QString path = write_file("fw.bin", image);
        pellsim::first_device().plug(mode);
        controller->tick();
        QCOMPARE(connected->size(), 1);

        const UpgradeOutcome outcome = upgrade(path);
        QVERIFY(outcome.upgraded);
        QCOMPARE(outcome.error, UPGRADE_OK);
        QCOMPARE(outcome.stage, UPGRADE_STAGE_DONE);
        QCOMPARE(outcome.reason, QString());
        QCOMPARE(outcome.left, UPGRADE_LEFT_APPLICATION);
        QVERIFY(outcome.found);
        QCOMPARE(outcome.device.version, QString("2.0.0"));
        QCOMPARE(flash_bytes(), image);

        QList<int> seen_stages;
        for (const QList<QVariant> &call : *stages)
            seen_stages << call.at(0).value<upgrade_stage>();
        QCOMPARE(seen_stages, expected_stages);

        // Rising percentages with the bytes written, ending at the whole image.
        QVERIFY(progress->size() >= 2);
        int last_percent = -1;
        for (const QList<QVariant> &call : *progress) {
            QVERIFY(call.at(0).toInt() >= last_percent);
            last_percent = call.at(0).toInt();
            QCOMPARE(call.at(2).toLongLong(), qint64(image.size()));
            QCOMPARE(call.at(1).toLongLong(), qint64(image.size()) * last_percent / 100);
        }
        QCOMPARE(last_percent, 100);

        // Held again: the next tick is a keep-alive.
        pellsim::first_device().clear_requests();
        controller->tick();
        QCOMPARE(count_requests(pellsim::RequestKind::Mem), 1);
        QCOMPARE(pellsim::open_handles(), 1);
    }

    void upgradeFails_data()
    {
        QTest::addColumn<pellsim::Mode>("mode");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("pages"); // -1: no file
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<upgrade_left_in>("left");

        using pellsim::Mode;
        const int app_pages = 57344 / PAGE_SIZE;
        QTest::newRow("no image file") << Mode::Application << "" << -1 << int(UPGRADE_ERR_FILE)
                                       << "cannot be read" << UPGRADE_LEFT_APPLICATION;
        QTest::newRow("empty image") << Mode::Bootloader << "" << 0 << int(UPGRADE_ERR_EMPTY_IMAGE)
                                     << "is empty" << UPGRADE_LEFT_BOOTLOADER;
        QTest::newRow("reset refused")
            << Mode::Application << "reset" << 10 << int(UPGRADE_ERR_REBOOT) << "reset request"
            << UPGRADE_LEFT_APPLICATION;
        QTest::newRow("image too large")
            << Mode::Bootloader << "" << app_pages + 1 << int(UPGRADE_ERR_IMAGE_TOO_LARGE)
            << "larger than the application area" << UPGRADE_LEFT_BOOTLOADER;
        QTest::newRow("image not paged")
            << Mode::Bootloader << "half page" << 10 << int(UPGRADE_ERR_IMAGE_NOT_PAGED)
            << "not a whole number" << UPGRADE_LEFT_BOOTLOADER;
        QTest::newRow("write refused")
            << Mode::Bootloader << "write" << 10 << int(UPGRADE_ERR_WRITE)
            << "the write of page 0 failed: refused with status -1"
            << UPGRADE_LEFT_BOOTLOADER;
        QTest::newRow("verify refused")
            << Mode::Bootloader << "verify" << 10 << int(UPGRADE_ERR_VERIFY)
            << "the verify request failed: refused with status -1"
            << UPGRADE_LEFT_BOOTLOADER;
        QTest::newRow("done refused") << Mode::Bootloader << "done" << 10 << int(UPGRADE_ERR_DONE)
                                      << "done request" << UPGRADE_LEFT_APPLICATION;
        QTest::newRow("bootloader never comes")
            << Mode::Application << "never returns" << 10 << int(UPGRADE_ERR_BOOTLOADER_LOST)
            << "bootloader did not come up" << UPGRADE_LEFT_UNKNOWN;
    }

    // Each failure with the job's reason, and where the search after it found the device.
    void upgradeFails()
    {
        QFETCH(pellsim::Mode, mode);
        QFETCH(QString, fault);
        QFETCH(int, pages);
        QFETCH(int, error);
        QFETCH(QString, reason);
        QFETCH(upgrade_left_in, left);

        QByteArray image = pages > 0 ? firmware_image(pages, "2.0.0") : QByteArray();
        if (fault == "half page")
            image.append(QByteArray(PAGE_SIZE / 2, '\x11'));
        const QString path =
            pages >= 0 ? write_file("fw.bin", image) : dir.filePath("does-not-exist.bin");
        pellsim::first_device().plug(mode);
        controller->tick();
        QCOMPARE(connected->size(), 1);

        using pellsim::RequestKind;
        const auto refuse = [](RequestKind kind) {
            pellsim::first_device().inject(pellsim::Fault::NegativeStatus, kind);
        };
        if (fault == "reset")
            refuse(RequestKind::Reset);
        else if (fault == "write")
            refuse(RequestKind::FlashWrite);
        else if (fault == "verify")
            refuse(RequestKind::Verify);
        else if (fault == "done")
            refuse(RequestKind::Done);
        else if (fault == "never returns")
            pellsim::first_device().set_never_return(true);

        StdoutCapture trace; // the upgrade's console trace is not this test's
        const UpgradeOutcome outcome = upgrade(path);
        trace.restore();
        QCOMPARE(finished->size(), 1);
        QVERIFY(!outcome.upgraded);
        QCOMPARE(int(outcome.error), error);
        QVERIFY2(outcome.reason.contains(reason), qPrintable(outcome.reason));
        QCOMPARE(outcome.left, left);
        QCOMPARE(outcome.found, left != UPGRADE_LEFT_UNKNOWN);
        QCOMPARE(pellsim::open_handles(), outcome.found ? 1 : 0);
    }

    // Asked to upgrade with no device held (it went away after the window last heard of it).
    void upgradeWithoutDevice()
    {
        const UpgradeOutcome outcome = upgrade(write_file("fw.bin", firmware_image(10, "2.0.0")));
        QCOMPARE(outcome.error, UPGRADE_ERR_NO_DEVICE);
        QVERIFY(!outcome.reason.isEmpty());
        QVERIFY(!outcome.found);
        QVERIFY(pellsim::first_device().requests().empty());
    }

    // On a thread of its own: asks for ticks made while it is busy fold into one tick, and its
    // signals reach this thread, where they are counted (a spy would count on the sending one).
    void ownThreadFoldsTicks()
    {
        int connections = 0;
        QObject here_side;
        connect(controller.get(), &DeviceController::connected, &here_side,
                [&connections] { ++connections; });
        QThread thread;
        controller->moveToThread(&thread);
        thread.start();
        QSemaphore busy, release;
        QMetaObject::invokeMethod(controller.get(), [&] {
            busy.release();
            release.acquire();
        });
        busy.acquire();
        for (int i = 0; i < 5; ++i)
            controller->request_tick();
        release.release();
        QTRY_COMPARE(connections, 1);
        // Once the queue is empty, nothing more ran than that one tick.
        QMetaObject::invokeMethod(
            controller.get(), [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::sendPostedEvents(&here_side);
        QCOMPARE(connections, 1);
        QCOMPARE(count_requests(pellsim::RequestKind::Version), 1);
        QCOMPARE(count_requests(pellsim::RequestKind::Mem), 0);

        // Back to this thread for cleanup, from its own.
        QObject *back = controller.get();
        QThread *here = QThread::currentThread();
        QMetaObject::invokeMethod(
            back, [back, here] { back->moveToThread(here); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

QTEST_GUILESS_MAIN(ControllerTest)
#include "test_controller.moc"
