// The window (offscreen) upgrades a 56 KiB image on the simulated Pell x2, which moves one HID
// report per millisecond each way as USB full speed does, starting in the application so that
// both reboot pauses and both searches for the device are in it. A 5 ms timer records the gaps
// in the event loop. Prints:
//   - the longest gap during the upgrade, from the press of "Upgrade" until the window holds
//     the device again, and the total time in gaps over 50 ms;
//   - the longest gap of the tick that first found the device (before the upgrade);
//   - the CPU share of the idle connected window over 10 s (one keep-alive every 300 ms).
// Usage: bench_window [idle_seconds]   (default 10)
#include "sim/pellsim.h"

#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const int IMAGE_SIZE = 56 * 1024;
const int BEAT_MS = 5;
const double LONG_GAP_MS = 50;
const int PHASE_TIMEOUT_MS = 60000;
// The meter runs on this long after a phase ends, so that it records the gap that ended it.
const int SETTLE_MS = 50;

double cpu_seconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Fires every 5 ms and keeps the longest interval between two firings: while the event loop
// is held, the timer cannot fire.
class GapMeter
{
  public:
    GapMeter()
    {
        beat_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat_, &QTimer::timeout, [this] { record(); });
    }

    void start()
    {
        longest_ms = long_total_ms = longest_at_s = 0;
        firings = 0;
        clock_.start();
        last_ns_ = 0;
        beat_.start(BEAT_MS);
    }
    void stop() { beat_.stop(); }

    double longest_ms = 0;
    double longest_at_s = 0; // when the longest gap ended, from start()
    double long_total_ms = 0;
    int firings = 0;

  private:
    void record()
    {
        const qint64 now_ns = clock_.nsecsElapsed();
        const double gap_ms = double(now_ns - last_ns_) / 1e6;
        last_ns_ = now_ns;
        ++firings;
        if (gap_ms > longest_ms) {
            longest_ms = gap_ms;
            longest_at_s = double(now_ns) / 1e9;
        }
        if (gap_ms > LONG_GAP_MS)
            long_total_ms += gap_ms;
    }

    QTimer beat_;
    QElapsedTimer clock_;
    qint64 last_ns_ = 0;
};

// Runs the event loop until `done` holds; false after the time-out.
bool run_until(const std::function<bool()> &done, int timeout_ms = PHASE_TIMEOUT_MS)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool reached = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        reached = done();
        if (reached || clock.elapsed() > timeout_ms)
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    return reached;
}

void run_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString status(MainWindow *window)
{
    auto *label =
        window->centralWidget()->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    return label ? label->text() : QString();
}

QPushButton *button(MainWindow *window, bool upgrade)
{
    const auto buttons =
        window->centralWidget()->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly);
    for (QPushButton *b : buttons)
        if ((b->text() == "Upgrade") == upgrade)
            return b;
    return nullptr;
}

// Picks `path` in the file dialog as a user would: types it and accepts.
void choose_file(MainWindow *window, const QString &path)
{
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (auto *name_field = dialog->findChild<QLineEdit *>("fileNameEdit"))
            name_field->setText(path);
        static_cast<QDialog *>(dialog)->accept();
    });
    answer.start(20);
    button(window, false)->click(); // returns when the dialog closes
}

std::string write_image()
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 31 + 7);
    const char marker[] = "PELLX2-VERSION=bench";
    std::copy(marker, marker + sizeof marker, image.begin() + 64);
    const std::string path = "/tmp/pell_bench_window_" + std::to_string(getpid()) + ".bin";
    FILE *file = fopen(path.c_str(), "wb");
    const bool written = file && fwrite(image.data(), 1, image.size(), file) == image.size();
    if (file)
        fclose(file);
    return written ? path : std::string();
}

// The tool's console trace (device reports, progress bar) would bury the figures.
FILE *silence_stdout()
{
    fflush(stdout);
    FILE *results = fdopen(dup(1), "w");
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    return results;
}

// The window's debug lines and the offscreen platform's warnings are not figures.
void quiet_debug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

int count_keep_alives()
{
    int n = 0;
    for (const pellsim::Request &request : pellsim::requests())
        n += request.kind == pellsim::RequestKind::Mem;
    return n;
}

struct Figures {
    double find_gap_ms = 0;
    double upgrade_s = 0;
    GapMeter *upgrade = nullptr;
    QString outcome, title;
    double idle_s = 0, idle_cpu_s = 0;
    int keep_alives = 0;
};

void print(FILE *out, const Figures &f)
{
    fprintf(out,
            "window (offscreen), %d-byte image, simulated Pell x2 with the USB full-speed "
            "model, starting in the application\n",
            IMAGE_SIZE);
    fprintf(out,
            "upgrade: \"%s\", title \"%s\", %.2f s from \"Upgrade\" to the device held again\n",
            qPrintable(f.outcome), qPrintable(f.title), f.upgrade_s);
    fprintf(out,
            "event loop during the upgrade (%d ms timer, %d firings): longest gap %.1f ms "
            "(%.2f s in), %.3f s in gaps over %.0f ms (goal: longest gap < 50 ms)\n",
            BEAT_MS, f.upgrade->firings, f.upgrade->longest_ms, f.upgrade->longest_at_s,
            f.upgrade->long_total_ms / 1e3, LONG_GAP_MS);
    fprintf(out,
            "outside the upgrade: the tick that found the device held the loop for a gap of "
            "%.1f ms (opening drains the device)\n",
            f.find_gap_ms);
    fprintf(out, "idle, connected, %.1f s: CPU %.3f s = %.2f %% (goal < 1 %%), %d keep-alives\n",
            f.idle_s, f.idle_cpu_s, 100.0 * f.idle_cpu_s / f.idle_s, f.keep_alives);
}

} // namespace

int main(int argc, char **argv)
{
    const int idle_ms = argc > 1 ? atoi(argv[1]) * 1000 : 10000;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quiet_debug);
    const std::string image = write_image();
    if (image.empty()) {
        fprintf(stderr, "cannot write the image\n");
        return 1;
    }
    FILE *results = silence_stdout();

    pellsim::reset();
    pellsim::set_usb_full_speed(true);
    pellsim::plug(pellsim::Mode::Application);

    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    Figures figures;

    GapMeter meter;
    meter.start();
    const bool connected = run_until([&] { return status(&window) == "Connected"; });
    run_for(SETTLE_MS);
    meter.stop();
    figures.find_gap_ms = meter.longest_ms;

    choose_file(&window, QString::fromStdString(image));
    QPushButton *upgrade = button(&window, true);
    const bool ready = connected && run_until([&] { return upgrade->isEnabled(); });
    if (!ready) {
        fprintf(stderr, "the window did not get ready to upgrade\n");
        return 1;
    }

    QElapsedTimer upgrade_clock;
    meter.start();
    upgrade_clock.start();
    upgrade->click();
    const bool over = run_until([&] {
        return status(&window).startsWith("Upgrading...") &&
               status(&window) != "Upgrading...Please Wait" && button(&window, false)->isEnabled();
    });
    figures.upgrade_s = double(upgrade_clock.nsecsElapsed()) / 1e9;
    run_for(SETTLE_MS);
    meter.stop();
    figures.upgrade = &meter;
    figures.outcome = status(&window);
    figures.title = window.windowTitle();
    remove(image.c_str());
    if (!over) {
        fprintf(stderr, "the upgrade did not end\n");
        return 1;
    }

    run_for(1000); // let the first keep-alives pass
    const int keep_alives_before = count_keep_alives();
    QElapsedTimer idle_clock;
    idle_clock.start();
    const double cpu_before = cpu_seconds();
    run_for(idle_ms);
    figures.idle_cpu_s = cpu_seconds() - cpu_before;
    figures.idle_s = double(idle_clock.nsecsElapsed()) / 1e9;
    figures.keep_alives = count_keep_alives() - keep_alives_before;

    print(results, figures);
    fclose(results);
    return figures.outcome == "Upgrading...Success" ? 0 : 1;
}
