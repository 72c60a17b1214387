// A line that carries values keeps the core's words unless a front end words it, and in both
// cases keeps the log's prefix, level and threshold.
#include "log_sink.h"
#include "support/trace_values.h"

#include <cstring>

namespace
{

// Counts calls to either hook. It outlives a test, so SetUp sets it back to 0.
int hook_calls = 0;

// Returning true means the text in the buffer is to be used. Decimal output sets it apart from the
// core's %X: 0x20a0 comes out as 8352.
bool bracketed_words(const trace_values *values, char *text, size_t size)
{
    ++hook_calls;
    snprintf(text, size, "<%u %u>\n", values->value[0], values->value[1]);
    return true;
}

// Returning false declines, and the core's own words are printed as if no hook were set.
bool no_words(const trace_values *, char *, size_t)
{
    ++hook_calls;
    return false;
}

class TraceValues : public LogSink
{
  protected:
    void SetUp() override
    {
        LogSink::SetUp();
        hook_calls = 0;
    }
    // The hook stays installed until replaced, so it is removed here to keep it out of later
    // tests.
    void TearDown() override
    {
        set_trace_words_hook(nullptr);
        LogSink::TearDown();
    }
};

struct HookCase {
    const char *name;
    trace_words_hook hook;
    std::string logged; // after the prefix
};

void PrintTo(const HookCase &c, std::ostream *os)
{
    *os << c.name;
}

// TraceValues already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TraceValuesHooks : public TraceValues, public ::testing::WithParamInterface<HookCase>
{
};

TEST_P(TraceValuesHooks, WordTheLogLineBehindTheCoresPrefix)
{
    set_trace_words_hook(GetParam().hook);
    // The line below is logged at level 5, which the starting threshold of 2 would drop.
    set_loglevel(5);

    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_DEVICE_TYPE, 0x20a0, 8), "type: %X %X\n",
                       0x20a0u, 8u);

    EXPECT_TRUE(std::regex_match(
        logged(), std::regex(R"(\[V\] doit\([0-9]+\): )" + regex_escape(GetParam().logged))))
        << logged();
}

// The console line has no prefix, and it is written without raising the threshold first.
TEST_P(TraceValuesHooks, WordTheConsoleLine)
{
    set_trace_words_hook(GetParam().hook);
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);

    trace_values_line(out, trace_values_of(TRACE_DEVICE_TYPE, 0x20a0, 8), "type: %X %X\n", 0x20a0u,
                      8u);

    EXPECT_EQ(read_whole_stream(out), GetParam().logged);
    std::fclose(out);
}

INSTANTIATE_TEST_SUITE_P(Hooks, TraceValuesHooks,
                         ::testing::Values(HookCase{"None", nullptr, "type: 20A0 8\n"},
                                           HookCase{"Words", bracketed_words, "<8352 8>\n"},
                                           HookCase{"Declines", no_words, "type: 20A0 8\n"}),
                         [](const ::testing::TestParamInfo<HookCase> &info) {
                             return std::string(info.param.name);
                         });

// Level 5 against threshold 4: the call count proves that the hook isn't even asked, which an
// empty log alone would not show.
TEST_F(TraceValues, BelowTheThresholdNothingIsWordedOrWritten)
{
    set_trace_words_hook(bracketed_words);
    set_loglevel(4);

    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_TOTAL, 1), "total: %X\n", 1u);

    EXPECT_EQ(logged(), "");
    EXPECT_EQ(hook_calls, 0);
}

} // namespace
