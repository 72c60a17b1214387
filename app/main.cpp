#include "mainwindow.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace
{

// True when an argument before any "--" is "--version" or "-v".
bool mentions_version(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0)
            return true;
    }
    return false;
}

// Prints "<program> <version>" and ends the process when the command line asks for the
// version; returns otherwise. A plain core application is enough for that, so the version is
// answered without a display (a terminal over ssh, a package check).
void answer_version(int argc, char *argv[])
{
    if (!mentions_version(argc, argv))
        return;
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(PELL_VERSION));
    QCommandLineParser parser;
    const QCommandLineOption version = parser.addVersionOption();
    // The toolkit's own options (-platform, -style, ...) are unknown to this parser and are
    // left alone: only the version option is looked at.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(version))
        parser.showVersion();
}

} // namespace

int main(int argc, char *argv[])
{
    // A closed standard stream would lend its number to the next file opened: a device node.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return 1;
    answer_version(argc, argv);

    // Every argument goes to the toolkit; the program has no options of its own besides the
    // version.
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(PELL_VERSION));
    MainWindow window;
    window.show();
    return app.exec();
}
