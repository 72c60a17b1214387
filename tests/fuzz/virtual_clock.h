// A clock of its own for the thread that runs a scripted upgrade. While a VirtualTime lives on a
// thread, gettimeofday and nanosleep called on that thread read and move this clock instead of
// the system's: the upgrade's reboot pauses and device searches take no real time, and every run
// of the same input sees the same times. Other threads (the fuzzer's own) keep the real clock.
// The two functions are replaced for the whole program, so this file's .cpp must be compiled
// into the executable itself.
#pragma once

#include <cstdint>

namespace device_fuzz
{

class VirtualTime
{
  public:
    VirtualTime();  // starts the calling thread's clock at a fixed date
    ~VirtualTime(); // back to the real clock
    VirtualTime(const VirtualTime &) = delete;
    VirtualTime &operator=(const VirtualTime &) = delete;

    // Virtual microseconds since this object was made.
    int64_t elapsed_us() const;
};

} // namespace device_fuzz
