// Loaded into the programs that the kernel-path tests start (LD_PRELOAD, ahead of umockdev's
// library), never into a program a user runs. The programs pause 2 s after each reset request
// while the device leaves the bus; the emulated devices leave at once and are back within
// 100 ms, so most rows spend their time in these pauses. With PELL_TEST_REBOOT_PAUSE_MS set, a
// sleep of that length (between 1.5 s and 2 s: only the reboot pause sleeps so long) lasts that
// many milliseconds instead. Nothing else is changed: the clocks read the real time, and rows
// that act during the pause itself run without it. With PELL_TEST_DRAIN_WAIT_MS set, a wait of
// 100 ms on one descriptor (a drain's read of a report that does not come) lasts that long, and
// with PELL_TEST_REPLY_WAIT_MS set, so does a wait of 10 s there (an answer that does not come).
//
// It also works around a fault of umockdev's library (0.17): its fstatfs() finds the path of
// the descriptor through buffers that all threads share, so two calls at once (two threads
// listing the bus through libudev) may look at another descriptor, or at a closed one, and fail
// ("umockdev: failed to map fd to a path"); the listing then misses a device that is there. Here
// one call at a time goes through.
#include "common/reboot_pause.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <poll.h>
#include <sys/vfs.h>

namespace
{

// The number in the environment variable `name`; -1 when it is not set.
int wanted_ms(const char *name)
{
    const char *text = std::getenv(name);
    return text ? std::atoi(text) : -1;
}

// The span to sleep instead of `asked`; `asked` itself when it is not the reboot pause.
timespec shortened(const timespec *asked)
{
    static const int pause_ms = wanted_ms(kRebootPauseVariable);
    if (pause_ms < 0)
        return *asked;
    const int64_t asked_us = int64_t(asked->tv_sec) * 1000000 + asked->tv_nsec / 1000;
    const int64_t span_us = shortened_sleep_us(asked_us, int64_t(pause_ms) * 1000);
    if (span_us == asked_us)
        return *asked;
    return timespec{time_t(span_us / 1000000), long(span_us % 1000000) * 1000};
}

// The time-out for a wait of `asked_ms` on `count` descriptors.
int shortened_wait(nfds_t count, int asked_ms)
{
    static const int drain_ms = wanted_ms(kDrainWaitVariable);
    static const int reply_ms = wanted_ms(kReplyWaitVariable);
    return count == 1 ? shortened_wait_ms(asked_ms, drain_ms, reply_ms) : asked_ms;
}

// `name`'s next definition after this library's: umockdev's, else the C library's.
template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::mutex statfs_lock;

// `real` (umockdev's fstatfs or fstatfs64) for one thread at a time.
template <typename Info> int statfs_alone(int (*real)(int, Info *), int fd, Info *out)
{
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    std::lock_guard<std::mutex> one_at_a_time(statfs_lock);
    return real(fd, out);
}

} // namespace

extern "C" int fstatfs(int fd, struct statfs *out)
{
    static const auto real = next<int (*)(int, struct statfs *)>("fstatfs");
    return statfs_alone(real, fd, out);
}

extern "C" int fstatfs64(int fd, struct statfs64 *out)
{
    static const auto real = next<int (*)(int, struct statfs64 *)>("fstatfs64");
    return statfs_alone(real, fd, out);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, int)>("poll");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fds, count, shortened_wait(count, timeout_ms));
}

extern "C" int nanosleep(const timespec *asked, timespec *left)
{
    static const auto real = next<int (*)(const timespec *, timespec *)>("nanosleep");
    if (!asked || !real) {
        errno = EINVAL;
        return -1;
    }
    const timespec span = shortened(asked);
    return real(&span, left);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *asked, timespec *left)
{
    static const auto real =
        next<int (*)(clockid_t, int, const timespec *, timespec *)>("clock_nanosleep");
    if (!asked || !real)
        return EINVAL;
    if (flags & TIMER_ABSTIME) // a deadline, not a span: left as it is
        return real(clock, flags, asked, left);
    const timespec span = shortened(asked);
    return real(clock, flags, &span, left);
}
