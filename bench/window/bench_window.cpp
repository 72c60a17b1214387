// The window (offscreen) over the simulated Pell x2, which moves one HID report per millisecond
// each way as USB full speed does. A 5 ms timer on the GUI thread records the gaps in the event
// loop; the longest gap is printed for each moment a user lives through, after that of a moment
// where nothing happens, which shows what the machine's own load adds:
//   - a Pell x2 plugged in while the window is open, until it shows "Connected";
//   - a whole upgrade of a 56 KiB image from the application, from the press of "Upgrade" until
//     the window holds the device again (both reboot pauses and both searches are in it);
//   - the held device stops answering, until the window shows "Disconnected" (two replies that
//     never come, 10 s each);
//   - the device unplugged, until the window shows "Disconnected";
// and the CPU share of the idle connected window over 10 s (one keep-alive every 300 ms). Next to
// each gap: the longest time the GUI thread spent handling one event meanwhile (see
// TimedApplication), and the most CPU time it spent on one; the machine's load hardly touches
// the latter.
// Goals: every longest gap under 16 ms (one frame at 60 Hz), idle CPU under 0.5 %.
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
#include <QThread>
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
const int PHASE_TIMEOUT_MS = 60000;
const double GAP_GOAL_MS = 16;
const double IDLE_CPU_GOAL_PERCENT = 0.5;
// The meter runs on this long after a phase ends, so that it records the gap that ended it.
const int SETTLE_MS = 50;
const int NOISE_MS = 3000;

double cpu_seconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Fires every 5 ms and keeps the longest interval between two firings: while the event loop
// is held, the timer cannot fire.
// Times every event the GUI thread handles, outermost deliveries only: the longest is the
// longest stretch our code held the thread. Unlike a gap it does not include the time the thread
// sat ready but unscheduled between events, so it tells the window's own stalls from the
// machine's load.
class TimedApplication : public QApplication
{
  public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (QThread::currentThread() != thread()) // the controller's events are not the GUI's
            return QApplication::notify(receiver, event);
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        QElapsedTimer clock;
        clock.start();
        const double cpu_before = thread_cpu_ms();
        const bool handled = QApplication::notify(receiver, event);
        longest_handler_ms = std::max(longest_handler_ms, double(clock.nsecsElapsed()) / 1e6);
        most_handler_cpu_ms = std::max(most_handler_cpu_ms, thread_cpu_ms() - cpu_before);
        --depth_;
        return handled;
    }

    double longest_handler_ms = 0;
    double most_handler_cpu_ms = 0; // the most CPU time the GUI thread spent on one event

  private:
    static double thread_cpu_ms()
    {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    int depth_ = 0; // GUI thread only
};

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
        longest_ms = 0;
        clock_.start();
        last_ns_ = 0;
        beat_.start(BEAT_MS);
    }
    void stop() { beat_.stop(); }

    double longest_ms = 0;

  private:
    void record()
    {
        const qint64 now_ns = clock_.nsecsElapsed();
        const double gap_ms = double(now_ns - last_ns_) / 1e6;
        last_ns_ = now_ns;
        if (gap_ms > longest_ms)
            longest_ms = gap_ms;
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
    for (const pellsim::Request &request : pellsim::first_device().requests())
        n += request.kind == pellsim::RequestKind::Mem;
    return n;
}

// One moment: what it was, its longest gap and how long it lasted.
struct Moment {
    std::string name;
    double longest_ms = 0;
    double longest_handler_ms = 0;
    double most_handler_cpu_ms = 0;
    double seconds = 0;
    bool reached = false;
};

// Runs `act`, then the event loop until `done`, with the meter on; the meter runs on a little
// so that it records the gap that ended the moment.
// A `timeout_ms` of its own makes a moment that lasts that long, whatever `done` says.
Moment measure(GapMeter *meter, const std::string &name, const std::function<void()> &act,
               const std::function<bool()> &done, int timeout_ms = PHASE_TIMEOUT_MS)
{
    Moment moment;
    moment.name = name;
    QElapsedTimer clock;
    auto *app = static_cast<TimedApplication *>(qApp);
    meter->start();
    clock.start();
    app->longest_handler_ms = app->most_handler_cpu_ms = 0;
    act();
    moment.reached = run_until(done, timeout_ms) || timeout_ms != PHASE_TIMEOUT_MS;
    moment.seconds = double(clock.nsecsElapsed()) / 1e9;
    run_for(SETTLE_MS);
    meter->stop();
    moment.longest_ms = meter->longest_ms;
    moment.longest_handler_ms = app->longest_handler_ms;
    moment.most_handler_cpu_ms = app->most_handler_cpu_ms;
    return moment;
}

void print(FILE *out, const std::vector<Moment> &moments, double idle_s, double idle_cpu_s,
           int keep_alives)
{
    fprintf(out,
            "window (offscreen), simulated Pell x2 with the USB full-speed model, %d ms timer on "
            "the GUI thread\n",
            BEAT_MS);
    fprintf(out, "%-54s %11s %13s %14s %9s  %s\n", "moment", "longest gap", "longest event",
            "most CPU/event", "lasted", "goal (gap)");
    for (const Moment &m : moments)
        fprintf(out, "%-54s %8.1f ms %10.2f ms %11.2f ms %7.2f s  < %.0f ms %s\n", m.name.c_str(),
                m.longest_ms, m.longest_handler_ms, m.most_handler_cpu_ms, m.seconds, GAP_GOAL_MS,
                !m.reached                   ? "(NOT REACHED)"
                : m.longest_ms < GAP_GOAL_MS ? "met"
                                             : "MISSED");
    const double percent = 100.0 * idle_cpu_s / idle_s;
    fprintf(out,
            "idle, connected, %.1f s: CPU %.3f s = %.3f %% (goal < %.1f %%) %s, %d keep-alives\n",
            idle_s, idle_cpu_s, percent, IDLE_CPU_GOAL_PERCENT,
            percent < IDLE_CPU_GOAL_PERCENT ? "met" : "MISSED", keep_alives);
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
    pellsim::first_device().set_usb_full_speed(true);
    pellsim::first_device().unplug();

    TimedApplication app(argc, argv);
    MainWindow window;
    window.show();
    run_for(1000);
    GapMeter meter;
    std::vector<Moment> moments;
    const auto shows = [&](const char *text) {
        return [&window, text] { return status(&window) == text; };
    };

    // What the machine itself adds: the same meter while nothing happens.
    moments.push_back(measure(
        &meter, "nothing happens, no device (the machine's own noise)", [] {}, [] { return false; },
        NOISE_MS));
    moments.push_back(measure(
        &meter, "a Pell x2 plugged in while the window is open",
        [] { pellsim::first_device().plug(pellsim::Mode::Application); }, shows("Connected")));

    choose_file(&window, QString::fromStdString(image));
    QPushButton *upgrade = button(&window, true);
    if (!run_until([&] { return upgrade->isEnabled(); })) {
        fprintf(stderr, "the window did not get ready to upgrade\n");
        return 1;
    }
    moments.push_back(measure(
        &meter, "a whole upgrade", [&] { upgrade->click(); },
        [&] {
            return status(&window).startsWith("Upgrading...") &&
                   status(&window) != "Upgrading...Please Wait" &&
                   button(&window, false)->isEnabled();
        }));
    const QString outcome = status(&window);
    remove(image.c_str());

    run_for(1000); // let the first keep-alives pass
    const int keep_alives_before = count_keep_alives();
    QElapsedTimer idle_clock;
    idle_clock.start();
    const double cpu_before = cpu_seconds();
    run_for(idle_ms);
    const double idle_cpu_s = cpu_seconds() - cpu_before;
    const double idle_s = double(idle_clock.nsecsElapsed()) / 1e9;
    const int keep_alives = count_keep_alives() - keep_alives_before;

    moments.push_back(measure(
        &meter, "the held device stops answering", [] { pellsim::first_device().set_silent(true); },
        shows("Disconnected")));
    pellsim::first_device().set_silent(false);
    run_until(shows("Connected"));
    moments.push_back(measure(
        &meter, "the held device unplugged", [] { pellsim::first_device().unplug(); }, shows("Disconnected")));

    print(results, moments, idle_s, idle_cpu_s, keep_alives);
    fprintf(results, "upgrade: \"%s\"\n", qPrintable(outcome));
    fclose(results);
    return outcome == "Upgrading...Success" ? 0 : 1;
}
