// The clock seam: a thread's own clock, and the virtual clock that tests run on.
#include "support/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

TEST(VirtualClock, SleepMovesTimeOnAtOnceAndAlarmsRunAtTheirTimeInOrder)
{
    virtual_clock clock(1000);
    std::vector<int64_t> seen;
    clock.after_us(500, [&] { seen.push_back(clock.now_us()); });
    clock.after_us(200, [&] { seen.push_back(clock.now_us()); });
    clock.after_us(5000, [&] { seen.push_back(-1); }); // past the sleep: not yet

    clock.sleep_us(1000);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0], 1200);
    EXPECT_LT(seen[0], 1500);
    EXPECT_GE(seen[1], 1500);
    EXPECT_LT(seen[1], 2000);
    EXPECT_GE(clock.now_us(), 2000);
    EXPECT_LT(clock.now_us(), 2100);
}

TEST(ClockScope, InstallsAThreadsClockAndPutsBackTheOneBefore)
{
    virtual_clock outer(10);
    virtual_clock inner(5000000);
    clock_scope first(outer);
    {
        clock_scope second(inner);
        EXPECT_EQ(&current_clock(), &inner);
        clock_sleep_us(3);
        EXPECT_GE(clock_now_us(), 5000003);
    }
    EXPECT_EQ(&current_clock(), &outer);
    std::thread([] { EXPECT_TRUE(current_clock().is_real()); }).join(); // other threads unmoved
}

} // namespace
