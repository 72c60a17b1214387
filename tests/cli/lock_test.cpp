// The lock per USB location: one holder at a time, told by its process number, gone with it,
// and never taken through a planted link.
#include "device/device_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

const char *const kLocation = "1-4.2";

// A lock folder of the test's own, named to the lock code through the environment.
class DeviceLock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pell_lock_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("PELL_X2_LOCK_DIR", folder_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELL_X2_LOCK_DIR");
        std::remove(link_target().c_str());
        std::remove(lock_path().c_str());
        rmdir(folder_.c_str());
    }
    // The file the simulated platform's lock of kLocation uses.
    std::string lock_path() const
    {
        return folder_ + "/pell-x2-sim" + std::to_string(getpid()) + "-" + kLocation + ".lock";
    }
    std::string link_target() const { return folder_ + "/target"; }

    std::string folder_;
};

TEST_F(DeviceLock, OneHolderAtATime)
{
    dev_lock *first = dev_lock_acquire(kLocation, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dev_lock_holder(kLocation), getpid());
    pid_t holder = -1;
    EXPECT_EQ(dev_lock_acquire(kLocation, &holder), nullptr) << "a second open takes no lock";
    EXPECT_EQ(holder, getpid());
    // Another location is another lock.
    dev_lock *other = dev_lock_acquire("1-4.3", nullptr);
    EXPECT_NE(other, nullptr);
    dev_lock_release(other);

    dev_lock_release(first);
    EXPECT_EQ(dev_lock_holder(kLocation), 0);
    EXPECT_NE(access(lock_path().c_str(), F_OK), 0) << "the file goes with the lock";
    dev_lock *again = dev_lock_acquire(kLocation, nullptr);
    EXPECT_NE(again, nullptr);
    dev_lock_release(again);
}

TEST_F(DeviceLock, APlantedLinkIsNeverFollowed)
{
    {
        std::ofstream target(link_target());
        target << "precious";
    }
    ASSERT_EQ(symlink(link_target().c_str(), lock_path().c_str()), 0);
    dev_lock *lock = dev_lock_acquire(kLocation, nullptr);
    dev_lock_release(lock); // taken in a folder further down the list, or not at all
    std::ifstream target(link_target());
    std::stringstream kept;
    kept << target.rdbuf();
    EXPECT_EQ(kept.str(), "precious");
    std::remove(lock_path().c_str());
}

TEST_F(DeviceLock, NoLocationNoLock)
{
    pid_t holder = 0;
    EXPECT_EQ(dev_lock_acquire("", &holder), nullptr);
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(dev_lock_holder(""), 0);
}

} // namespace
