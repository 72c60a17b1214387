// The main of the test programs that run on a virtual clock.
#include "common/test_clock.h"

#include <gtest/gtest.h>

namespace
{

// Alarms of one test never outlive it.
class DropAlarms : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &) override { test_clock().cancel_alarms(); }
};

} // namespace

virtual_clock &test_clock()
{
    static virtual_clock clock;
    return clock;
}

int main(int argc, char **argv)
{
    clock_set_default(&test_clock());
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DropAlarms);
    return RUN_ALL_TESTS();
}
