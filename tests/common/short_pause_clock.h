// The real clock, but for the upgrades' 2 s reboot pauses (the only sleeps so long), which are
// cut short: for tests whose simulated devices are back at once, and whose other waits must
// stay real (a kill or a window's close in the middle of real work).
#pragma once

#include "common/reboot_pause.h"
#include "support/clock.h"

class short_pause_clock final : public pell_clock
{
  public:
    int64_t now_us() override { return real_clock().now_us(); }
    void sleep_us(int64_t span_us) override
    {
        real_clock().sleep_us(shortened_sleep_us(span_us, kShortRebootPauseMs * 1000));
    }
    bool is_real() const override { return true; }
};
