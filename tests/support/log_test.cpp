/*
 * Checks the logger's globals, its level filter and its time helpers. The LogStartup cases use no
 * fixture, because they look at logfds and log_level as the program starts with them; the later
 * logging cases run on LogSink, which redirects those globals and puts them back. Time spans are
 * measured against the real clock and so are compared with bounds, while stamps and dates come
 * from fixed inputs and are compared exactly.
 */
#include "common/capture.h"
#include "log_sink.h"
#include "support/log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>

namespace
{

// Runs before any fixture touches the globals.
TEST(LogStartup, StreamsAreBoundToStandardErrorAndThresholdIsTwo)
{
    for (FILE *stream : logfds)
        EXPECT_EQ(stream, stderr);
    EXPECT_EQ(log_level, 2);
}

TEST(LogStartup, MessageReachesFileDescriptorTwoVerbatim)
{
    StderrCapture err;
    _log(1, "[E] %s(%d): %s", "probe", 7, "no newline, no prefix");
    EXPECT_EQ(err.text(), "[E] probe(7): no newline, no prefix");
}

using LogLevels = LogSink;

// A request above 5 is cut to 5, but a negative one is stored as it is: 9 becomes 5, while -3
// stays -3.
struct ThresholdCase {
    int requested;
    int32_t threshold;
    const char *printed_levels;
};

// Each level from -1 to 7 logs its own number; the text shows which ones got through.
TEST_F(LogLevels, ThresholdDecidesWhichLevelsPrint)
{
    const ThresholdCase cases[] = {
        {2, 2, "12"},    {1, 1, "1"}, {3, 3, "123"}, {5, 5, "12345"},
        {9, 5, "12345"}, {0, 0, ""},  {-3, -3, ""},
    };
    for (const ThresholdCase &c : cases) {
        SCOPED_TRACE(c.requested);
        set_loglevel(c.requested);
        EXPECT_EQ(log_level, c.threshold);
        std::string before = logged();
        // The range goes past both ends on purpose. Levels -1 and 0 stay silent even under
        // threshold 2, and 6 and 7 lie beyond the six entries of logfds, so they must not get
        // through.
        for (int level = -1; level <= 7; ++level)
            _log(level, "%d", level);
        EXPECT_EQ(logged().substr(before.size()), c.printed_levels);
    }
}

TEST_F(LogLevels, EachLevelWritesToItsOwnStream)
{
    set_loglevel(5);
    FILE *level_three = std::tmpfile();
    logfds[3] = level_three;
    _log(3, "[I] three\n");
    _log(4, "[D] four\n");
    // A stream open for update needs a reposition between writing and reading; this also flushes
    // the logged text.
    std::rewind(level_three);
    char text[32] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, level_three);
    // logfds[3] still points at this closed stream until TearDown restores it, so nothing may log
    // at level 3 from here on.
    std::fclose(level_three);
    EXPECT_EQ(std::string(text, n), "[I] three\n");
    EXPECT_EQ(logged(), "[D] four\n");
}

struct timeval seconds_from_now(long seconds)
{
    struct timeval moment;
    gettimeofday(&moment, nullptr);
    moment.tv_sec += seconds;
    return moment;
}

TEST(TimeSpans, ElapsedIsSignedAndHasElapsedComparesUnsigned)
{
    struct timeval past = seconds_from_now(-2);
    struct timeval future = seconds_from_now(1);
    struct timeval now = seconds_from_now(0);

    // The bounds leave room for time that passes between the readings: the future start gives
    // -1000000 or slightly more, never less unless the clock is set back.
    EXPECT_GE(time_elapsed_us(&past), 2000000);
    EXPECT_LT(time_elapsed_us(&future), 0);
    EXPECT_GT(time_elapsed_us(&future), -1000000 - 1);

    // A span of 0 is over at once, even if both readings fall in the same microsecond.
    EXPECT_EQ(time_has_elapsed_us(&now, 0), 1);
    EXPECT_EQ(time_has_elapsed_us(&past, 1000000), 1);
    EXPECT_EQ(time_has_elapsed_us(&now, 3600ull * 1000000), 0);
    // The clock was set back behind the start: counts as elapsed.
    EXPECT_EQ(time_has_elapsed_us(&future, 3600ull * 1000000), 1);
}

// The start is one microsecond short of the current second. If now is at 0 microseconds, the
// difference is 1000000 - 999999 = 1, so the negative microsecond part has to borrow from the
// seconds. The upper bound adds 100 ms of slack for a slow run.
TEST(TimeSpans, MicrosecondsBorrowAcrossSeconds)
{
    struct timeval start = seconds_from_now(-1);
    start.tv_usec = 999999;
    int64_t elapsed = time_elapsed_us(&start);
    EXPECT_GT(elapsed, 0);
    EXPECT_LT(elapsed, 1000000 + 100000);
}

struct StampCase {
    int minutes;
    int seconds;
    int64_t microseconds;
    float stamp;
};

// The stamp reads as MMSS.fraction: 7 minutes, 9 seconds and 250000 microseconds give 7 * 100 + 9
// + 0.25 = 709.25. Floats near 5960 lie about 0.0005 apart, so 5959.999999 becomes 5960.
TEST(TimeStamp, MinutesHundredsPlusSecondsAndFraction)
{
    const StampCase cases[] = {
        {0, 0, 500000, 0.5f},    // 10:00:00.500000
        {59, 59, 0, 5959.0f},    // 10:59:59.000000
        {7, 9, 250000, 709.25f}, // 14:07:09.250000
        {0, 0, 0, 0.0f},
        {59, 59, 999999, 5960.0f}, // the one rounding to float lands on the next whole value
        {12, 0, 1, 1200.000001f},
    };
    for (const StampCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.minutes << ":" << c.seconds << "." << c.microseconds);
        EXPECT_EQ(tstamp_from_time(c.minutes, c.seconds, c.microseconds), c.stamp);
    }
}

TEST(TimeStamp, NowHasMinutesAndSecondsInRange)
{
    float stamp = get_tstamp();
    EXPECT_GE(stamp, 0.0f);
    EXPECT_LT(stamp, 6000.0f);
    // fmod strips the minutes. The limit is 61 and not 60 because a reading just before the full
    // minute can round up to 60.
    EXPECT_LT(std::fmod(stamp, 100.0f), 61.0f);
}

// Fixes the time zone so that local dates are known; restores it afterwards.
class EpochToDate : public LogSink
{
  protected:
    void SetUp() override
    {
        LogSink::SetUp();
        // An unset TZ and an empty one are different settings, hence the flag. The value is copied
        // because a later setenv may invalidate the pointer.
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            saved_tz_ = tz;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library takes up the restored zone only when told to read TZ again.
        tzset();
        LogSink::TearDown();
    }
    void use_zone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

struct DateCase {
    const char *zone;
    int32_t time;
    const char *date;
};

// Seconds are dropped, not rounded, so 59 still shows 00:00. EST5 lies five hours behind UTC,
// which moves time 0 into the previous year, and 2147483647 is the largest int32_t time. The
// 30-byte buffer is the smallest accepted size, and the fill of x shows up if the terminator is
// missing.
TEST_F(EpochToDate, FormatsLocalDate)
{
    const DateCase cases[] = {
        {"UTC0", 0, "Jan 01 00:00 1970"},          {"UTC0", 1700000000, "Nov 14 22:13 2023"},
        {"UTC0", 2147483647, "Jan 19 03:14 2038"}, {"EST5", 0, "Dec 31 19:00 1969"},
        {"UTC0", 59, "Jan 01 00:00 1970"},
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.time);
        use_zone(c.zone);
        char date[30];
        std::memset(date, 'x', sizeof date);
        epoch_to_date(c.time, date, sizeof date);
        EXPECT_STREQ(date, c.date);
    }
    EXPECT_EQ(logged(), "");
}

// The size passed decides, not the real one: 29 is refused although the array has 40 bytes. The
// second call has a null pointer and a short size, and the message shows that the pointer is
// checked first.
TEST_F(EpochToDate, RefusesNullAndShortBuffersWithoutWriting)
{
    char date[40];
    std::memset(date, 'x', sizeof date);
    epoch_to_date(0, date, 29);
    EXPECT_TRUE(is_error_message(logged(), "epoch_to_date", "date string not large enough\n"))
        << logged();
    EXPECT_EQ(std::string(date, sizeof date), std::string(sizeof date, 'x'));

    std::string before = logged();
    epoch_to_date(0, nullptr, 5);
    EXPECT_TRUE(is_error_message(logged().substr(before.size()), "epoch_to_date",
                                 "pointer to string invalid\n"))
        << logged();
}

} // namespace
