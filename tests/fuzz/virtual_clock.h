// A clock of its own for the thread that runs a scripted upgrade: while a VirtualTime lives on a
// thread, the upgrade's reboot pauses and device searches (and the simulated device's timing) run
// on a virtual clock of that thread, take no real time, and every run of the same input sees the
// same times. Other threads (the fuzzer's own) keep their clock.
#pragma once

#include "support/clock.h"

#include <cstdint>

namespace device_fuzz
{

// A virtual clock that stops the program when a run's time passes an hour: no upgrade waits that
// long, so such a run holds a wait that never ends.
class RunawayGuardClock : public virtual_clock
{
  public:
    RunawayGuardClock();
    void sleep_us(int64_t span_us) override;
};

class VirtualTime
{
  public:
    VirtualTime();  // starts the calling thread's clock at a fixed time
    ~VirtualTime(); // back to the clock it had
    VirtualTime(const VirtualTime &) = delete;
    VirtualTime &operator=(const VirtualTime &) = delete;

    // Virtual microseconds since this object was made.
    int64_t elapsed_us();

  private:
    RunawayGuardClock clock_;
    clock_scope scope_;
    int64_t start_us_;
};

} // namespace device_fuzz
