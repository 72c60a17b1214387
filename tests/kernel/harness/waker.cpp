/*
 * Keeps wakes in an eventfd counter that sleep_until polls and then reads back to zero, so several
 * wakes before one sleep end just that sleep.
 */
#include "harness/waker.h"

#include <algorithm>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hidbus
{

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker()
{
    if (fd_ >= 0)
        close(fd_);
}

void Waker::wake()
{
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void Waker::sleep_until(TimePoint until)
{
    // A time already past becomes zero, since ppoll refuses a negative timeout; a pending wake is
    // still consumed.
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd event{fd_, POLLIN, 0};
    if (ppoll(&event, 1, &span, nullptr) > 0) {
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
    }
}

} // namespace hidbus
