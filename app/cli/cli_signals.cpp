/*
 * Records termination signals so that ordinary code can react to them outside the handler. The
 * handler updates atomics and writes a byte to a pipe, whose read end lets a waiting loop wake up.
 * The first signal determines the exit status; the second raises the abort flag.
 */
#include "cli_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace
{

// Written only by the handler (and once by the install); lock-free atomics are safe there.
std::atomic<int> first_signal{0};
std::atomic<int> signal_count{0};
std::atomic<bool> abort_flag{false};
int wake_pipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free atomics");

extern "C" void record_signal(int signal_number)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved_errno = errno;
    int none = 0;
    // The exchange succeeds only while the value is 0, so SIGINT followed by SIGTERM still leaves
    // SIGINT.
    first_signal.compare_exchange_strong(none, signal_number);
    if (signal_count.fetch_add(1) + 1 >= 2)
        abort_flag.store(true);
    const char byte = 1;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // A full pipe already wakes the reader.
    }
    errno = saved_errno;
}

void open_wake_pipe()
{
    if (pipe(wake_pipe) != 0)
        return;
    for (int fd : wake_pipe) {
        // Non-blocking mode keeps the handler from stalling on a full pipe and lets the drain stop
        // at an empty one.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

} // namespace

void cli_signals_install(void)
{
    if (wake_pipe[0] < 0)
        open_wake_pipe();
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int cli_signal_first(void)
{
    return first_signal.load();
}

int cli_signal_count(void)
{
    return signal_count.load();
}

int cli_signal_fd(void)
{
    return wake_pipe[0];
}

void cli_signal_drain(void)
{
    char bytes[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

const std::atomic<bool> *cli_abort_flag(void)
{
    return &abort_flag;
}

int cli_signal_status(void)
{
    const int signal_number = first_signal.load();
    // SIGINT is 2, giving 130; 0 means no signal came.
    return signal_number ? 128 + signal_number : 0;
}
