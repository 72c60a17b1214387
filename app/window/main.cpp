#include "mainwindow.h"
#include "support/console.h"
#include "termination_signals.h"

#include <QApplication>
#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace
{

const char *program_name(const char *argv0)
{
    const char *slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void print_help(const char *name)
{
    std::printf("Usage: %s [--help] [--version] [Qt options]\n"
                "Upgrades the firmware of a Pell x2 USB remote, in a window: plug the remote in,\n"
                "press \"Load File\" to choose a firmware image (*.bin), then \"Upgrade\".\n"
                "\n"
                "  -h, --help         print this help and exit\n"
                "  -V, -v, --version  print the program's name and version and exit\n"
                "\n"
                "Other arguments go to Qt (-platform, -style, ...). The window needs a display.\n",
                name);
}

bool is_option(const char *arg, const char *short_form, const char *long_form)
{
    return std::strcmp(arg, short_form) == 0 || std::strcmp(arg, long_form) == 0;
}

bool names_platform(const char *arg)
{
    return std::strcmp(arg, "-platform") == 0 || std::strcmp(arg, "--platform") == 0 ||
           std::strncmp(arg, "-platform=", 10) == 0 || std::strncmp(arg, "--platform=", 11) == 0;
}

bool set_in_environment(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// A display to open the window on, or a Qt platform chosen that needs none.
bool display_available(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (names_platform(argv[i]))
            return true;
    return set_in_environment("DISPLAY") || set_in_environment("WAYLAND_DISPLAY") ||
           set_in_environment("QT_QPA_PLATFORM");
}

// What the command line and the environment decide before any window exists: the exit code when
// the program is done already, -1 to go on. Runs without Qt, so it needs no display.
int answer_before_window(int argc, char *argv[])
{
    const char *name = program_name(argv[0]);
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (is_option(argv[i], "-h", "--help")) {
            print_help(name);
            return 0;
        }
        // -V as the command line has it; -v stays for those who use it.
        if (is_option(argv[i], "-V", "--version") || std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s %s\n", name, PELL_VERSION);
            return 0;
        }
    }
    if (display_available(argc, argv))
        return -1;
    std::fprintf(stderr,
                 "%s: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                 "start it from a desktop session\n",
                 name);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // A closed standard stream would lend its number to the next file opened: a device node.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return 1;
    const int answered = answer_before_window(argc, argv);
    if (answered >= 0)
        return answered;
    // A bar redrawn in place is for a terminal; a journal would keep every frame.
    console_set_frames(isatty(STDOUT_FILENO) == 1);

    // Every other argument goes to the toolkit.
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(PELL_VERSION));
    TerminationSignals termination;
    auto window = std::make_unique<MainWindow>();
    // A signal closes the window as its close button does: not before an upgrade has ended.
    QObject::connect(&termination, &TerminationSignals::arrived, window.get(), &QWidget::close);
    window->show();
    const int result = app.exec();
    window.reset();
    termination.end_by_received_signal();
    return result;
}
