/*
 * Carries SIGINT and SIGTERM from the handler to the Qt event loop as bytes through a socket pair.
 * The pair is file-wide because a signal handler gets no object to work on. The last number read
 * is kept, so that the process can later end by that same signal.
 */
#include "termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const int HANDLED[] = {SIGINT, SIGTERM};

// [0] is read by the notifier, [1] written by the handler; -1 while no object lives.
int pair_fds[2] = {-1, -1};

// Async-signal-safe: one write(2), errno kept for the code it interrupted.
extern "C" void on_signal(int signal_number)
{
    const int saved = errno;
    const char byte = char(signal_number);
    if (write(pair_fds[1], &byte, 1) < 0) {
        // The pair is full of earlier signals: this one adds nothing.
    }
    errno = saved;
}

bool install(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : HANDLED)
        if (sigaction(number, &action, nullptr) != 0)
            return false;
    return true;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    // Non-blocking at both ends: a full pair cannot stall the handler, and the last read in
    // drain() returns instead of waiting.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_fds) != 0) {
        pair_fds[0] = pair_fds[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(pair_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    // SIGINT may already be taken when SIGTERM fails, so both go back to default.
    if (!install(on_signal)) {
        install(SIG_DFL);
        delete notifier_;
        notifier_ = nullptr;
    }
}

TerminationSignals::~TerminationSignals()
{
    // Comes before the closing, so that the handler cannot write to a closed descriptor.
    install(SIG_DFL);
    delete notifier_;
    for (int &fd : pair_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void TerminationSignals::drain()
{
    char bytes[16];
    ssize_t count;
    while ((count = read(pair_fds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            received_ = bytes[i];
            emit arrived(received_);
        }
    }
}

void TerminationSignals::end_by_received_signal() const
{
    if (!received_)
        return;
    // Without this, raise() would only run on_signal again and return.
    signal(received_, SIG_DFL);
    raise(received_);
}
