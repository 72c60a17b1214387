// The main of the test programs that run on a virtual clock.
#include "common/test_clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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
    // Run by hand rather than by CTest, the programs under test still keep their upgrade
    // history away from the user's own: in a file of this run, removed at its end.
    const std::string history =
        ::testing::TempDir() + "pell-test-history-" + std::to_string(getpid()) + ".sqlite";
    const bool own_history = setenv("PELL_X2_HISTORY", history.c_str(), 0) == 0 &&
                             history == getenv("PELL_X2_HISTORY");
    const int status = RUN_ALL_TESTS();
    if (own_history)
        for (const char *suffix : {"", "-wal", "-shm"})
            std::remove((history + suffix).c_str());
    return status;
}
