// The text progress bar: 41 characters between the brackets, the percentage, a carriage return.
#include "upgrade_fixture.h"

namespace
{

// Runs print_progress once per table row and compares everything it wrote to standard output with
// the line that bar built for that row, carriage return included.
struct ProgressCase {
    const char *name;
    float done;
    float total;
    std::string line;
};

std::string bar(int filled, int percent)
{
    // filled must stay within 0 to 40, as a negative count would turn into a huge string length;
    // 34 gives 34 marks, the arrow and 6 spaces, 41 characters in all.
    return "[" + std::string(filled, '=') + ">" + std::string(40 - filled, ' ') + "] " +
           std::to_string(percent) + "%\r";
}

class ProgressLine : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(ProgressLine, ShowsTheTruncatedPercentage)
{
    const ProgressCase &row = GetParam();
    StdoutCapture out;
    print_progress(row.done, row.total);
    EXPECT_EQ(out.text(), row.line);
}

// Six of seven is 85.7 percent, so its row fails if the percentage is rounded to 86 instead of cut
// to 85.
INSTANTIATE_TEST_SUITE_P(Lines, ProgressLine,
                         ::testing::Values(ProgressCase{"Nothing", 0, 7, bar(0, 0)},
                                           ProgressCase{"OnePercentShowsOneMark", 1, 100,
                                                        bar(1, 1)},
                                           ProgressCase{"Half", 1, 2, bar(20, 50)},
                                           ProgressCase{"SixOfSeven", 6, 7, bar(34, 85)},
                                           ProgressCase{"All", 7, 7, bar(40, 100)},
                                           // An empty image is complete at once rather than 0 / 0.
                                           ProgressCase{"EmptyImage", 0, 0, bar(40, 100)},
                                           // Out of range stays inside the bar.
                                           ProgressCase{"MoreThanAll", 8, 7, bar(40, 100)}),
                         [](const ::testing::TestParamInfo<ProgressCase> &info) {
                             // GoogleTest needs these names unique and made of letters, digits or
                             // underscores.
                             return std::string(info.param.name);
                         });

} // namespace
