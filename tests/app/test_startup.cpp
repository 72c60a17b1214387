// The window's programs as a user starts them, as child processes: --help and --version answered
// without a display, a clear refusal without one otherwise, and SIGINT or SIGTERM during an
// upgrade waiting for its end, a quiet success off a terminal (the demo, whose simulated device
// runs at USB full speed).
#include "common/reboot_pause.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <csignal>

namespace
{

const int START_TIMEOUT_MS = 30000;
const int UPGRADE_TIMEOUT_MS = 120000;

QProcessEnvironment without_display()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    return env;
}

// The demo with its reboot pauses cut short, as the tests on an emulated bus have them: its
// simulated device is back within some 300 ms. Its writes keep their real pace.
QProcessEnvironment demo_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PELL_DEMO_AUTOPILOT", PELL_DEMO_FIRMWARE);
    env.insert("LD_PRELOAD", PELL_SHORT_PAUSE_PRELOAD);
    env.insert(kRebootPauseVariable, QString::number(kShortRebootPauseMs));
    return env;
}

struct Run {
    int exit_code = -1;
    QString out, err;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(without_display());
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(START_TIMEOUT_MS) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exit_code = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

// Each test function (each data row of signalDuringUpgrade) runs as a CTest test of its own:
// a new one is listed in tests/app/CMakeLists.txt too.
class StartupTest : public QObject
{
    Q_OBJECT

  private slots:
    void withoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out"); // a regular expression
        QTest::addColumn<QString>("err"); // a regular expression

        QTest::newRow("--version")
            << QStringList{"--version"} << 0 << "^pell-x2-upgrader " PELL_VERSION "\n$"
            << "^$";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << "^pell-x2-upgrader " PELL_VERSION "\n$"
                            << "^$";
        QTest::newRow("-V") << QStringList{"-V"} << 0 << "^pell-x2-upgrader " PELL_VERSION "\n$"
                            << "^$";
        QTest::newRow("--help") << QStringList{"--help"} << 0
                                << "^Usage: pell-x2-upgrader .*--version.*Load File"
                                << "^$";
        QTest::newRow("-h after a Qt option")
            << QStringList{"-style", "fusion", "-h"} << 0 << "^Usage: "
            << "^$";
        QTest::newRow("no option") << QStringList{} << 1 << "^$"
                                   << "^pell-x2-upgrader: no display[^\n]*\n$";
        QTest::newRow("after --") << QStringList{"--", "--help"} << 1 << "^$"
                                  << "^pell-x2-upgrader: no display[^\n]*\n$";
    }

    void withoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);

        const Run result = run(PELL_UPGRADER_WINDOW, arguments);
        QCOMPARE(result.exit_code, exit_code);
        const auto dotall = QRegularExpression::DotMatchesEverythingOption;
        QVERIFY2(QRegularExpression(out, dotall).match(result.out).hasMatch(),
                 qPrintable(result.out));
        QVERIFY2(QRegularExpression(err, dotall).match(result.err).hasMatch(),
                 qPrintable(result.err));
    }

    // A whole upgrade with standard output in a pipe, as a journal takes it: no bar redrawn with
    // '\r', and no error line on a success.
    void upgradeOffATerminalIsQuiet()
    {
        QProcess demo;
        demo.setProcessEnvironment(demo_environment());
        demo.start(PELL_UPGRADER_DEMO, QStringList{});
        QVERIFY(demo.waitForFinished(UPGRADE_TIMEOUT_MS));
        const QByteArray out = demo.readAllStandardOutput();
        const QByteArray err = demo.readAllStandardError();
        QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
        QVERIFY2(demo.exitCode() == 0, err.constData());
        QVERIFY2(out.contains("] 100%\n"), out.constData());
        QVERIFY2(!out.contains('\r'), out.constData());
        QVERIFY2(!err.contains("[E]"), err.constData());
    }

    void signalDuringUpgrade_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    // The signal arrives while the pages are written: the upgrade goes on to its end, then the
    // program ends by that signal.
    void signalDuringUpgrade()
    {
        QFETCH(int, signal_number);

        QProcess demo;
        QProcessEnvironment env = demo_environment();
        env.insert("PELL_DEMO_STAY_OPEN", "1");
        demo.setProcessEnvironment(env);
        demo.start(PELL_UPGRADER_DEMO, QStringList{});
        QVERIFY(demo.waitForStarted(START_TIMEOUT_MS));

        QByteArray out;
        QDeadlineTimer deadline(UPGRADE_TIMEOUT_MS);
        while (!out.contains("Uploading Firmware") && !deadline.hasExpired() &&
               demo.state() == QProcess::Running) {
            demo.waitForReadyRead(100);
            out += demo.readAllStandardOutput();
        }
        QVERIFY2(out.contains("Uploading Firmware"), out.constData());
        QVERIFY(!out.contains("Upgrade Successfull"));
        QCOMPARE(::kill(pid_t(demo.processId()), signal_number), 0);

        QVERIFY(demo.waitForFinished(UPGRADE_TIMEOUT_MS));
        out += demo.readAllStandardOutput();
        const QByteArray err = demo.readAllStandardError();
        QVERIFY2(out.contains("Upgrade Successfull"), out.right(400).constData());
        QCOMPARE(demo.exitStatus(), QProcess::CrashExit);
        QCOMPARE(demo.exitCode(), signal_number); // ended by the signal itself
        QVERIFY2(err.contains("Window Exiting"), err.constData());
        QVERIFY2(!err.contains("Sanitizer"), err.constData()); // under a sanitizer build
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
