// The committed inputs of the station fuzz target, replayed through its harness in the ordinary
// test run: the seeds, and every input on which the target once found a fault.
#include "committed_inputs.h"
#include "station_harness.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

station_fuzz::Outcome replay(const fs::path &path)
{
    const std::vector<uint8_t> bytes = fuzz_inputs::read_file(path);
    return station_fuzz::run_station(bytes.data(), bytes.size());
}

class CommittedStationInput : public ::testing::TestWithParam<fs::path>
{
};

TEST_P(CommittedStationInput, KeepsEveryPromise)
{
    EXPECT_EQ(replay(GetParam()).violation, "");
}

INSTANTIATE_TEST_SUITE_P(Replayed, CommittedStationInput,
                         ::testing::ValuesIn(fuzz_inputs::committed_inputs(
                             {"station_corpus", "station_findings"})),
                         fuzz_inputs::test_name);

struct Expected {
    const char *input; // below tests/fuzz
    size_t jobs;
    int upgraded;
    int status;
};

// What each seed comes to: a seed that no longer reaches its case no longer starts the fuzzer
// there.
const Expected OUTCOMES[] = {
    {"station_corpus/one_plug_in", 1, 1, 0},
    // Back 0.6 s after its job ended: the same plug-in.
    {"station_corpus/self_reset_after_its_job", 1, 1, 0},
    // Gone when its job ended, then plugged in again within the settle span: a new plug-in.
    {"station_corpus/pulled_mid_write_plugged_in_again", 2, 1, 1},
    {"station_corpus/gone_on_reset_back_later", 2, 1, 1},
    // One job at a time: the two others are named not served at the stop.
    {"station_corpus/three_ports_one_job_stopped", 1, 1, 0},
    {"station_corpus/log_full_for_ten_seconds", 1, 1, 6},
    {"station_corpus/locked_by_another_program", 1, 0, 1},
    {"station_corpus/flapping_contact", 1, 0, 1},
    {"station_corpus/already_current", 2, 1, 0},
    {"station_corpus/silent_device", 1, 0, 1},
};

TEST(CommittedStationInputs, ReachTheirOutcome)
{
    for (const Expected &expected : OUTCOMES) {
        const station_fuzz::Outcome outcome = replay(fs::path(FUZZ_INPUTS_DIR) / expected.input);
        EXPECT_EQ(outcome.violation, "") << expected.input;
        EXPECT_EQ(outcome.jobs, expected.jobs) << expected.input;
        EXPECT_EQ(outcome.upgraded, expected.upgraded) << expected.input;
        EXPECT_EQ(outcome.status, expected.status) << expected.input;
    }
}

} // namespace
