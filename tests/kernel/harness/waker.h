// Wakes a thread that sleeps until a time point. Waking needs no lock and is never lost: a wake
// before the sleep ends the next sleep at once.
#pragma once

#include "harness/model_port.h"

namespace hidbus
{

class Waker
{
  public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    // Ends the current or the next sleep; safe from any thread, with any lock held.
    void wake();
    // Sleeps until `until` or a wake, whichever comes first.
    void sleep_until(TimePoint until);

  private:
    int fd_;
};

} // namespace hidbus
