// The committed inputs of the device fuzz target, replayed through its harness in the ordinary
// test run: the seeds, and every input on which the target once found a fault, so that what it
// found stays fixed.
#include "committed_inputs.h"
#include "device_harness.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

device_fuzz::Outcome replay(const fs::path &path)
{
    const std::vector<uint8_t> bytes = fuzz_inputs::read_file(path);
    return device_fuzz::run_upgrade(device_fuzz::decode_script(bytes.data(), bytes.size()));
}

class CommittedInput : public ::testing::TestWithParam<fs::path>
{
};

TEST_P(CommittedInput, KeepsEveryPromise)
{
    EXPECT_EQ(replay(GetParam()).violation, "");
}

INSTANTIATE_TEST_SUITE_P(Replayed, CommittedInput,
                         ::testing::ValuesIn(fuzz_inputs::committed_inputs(
                             {"device_corpus", "device_findings"})),
                         fuzz_inputs::test_name);

struct Expected {
    const char *input; // below tests/fuzz
    int result;
};

// The seeds are the reads of a real successful upgrade: a fuzzer that starts from them starts
// from a device that gets all the way through. A finding whose fault showed in a success must
// go on reaching it, or its replay no longer looks where the fault was.
const Expected OUTCOMES[] = {
    {"device_corpus/upgrade_replies", 0},
    {"device_corpus/upgrade_spelled_out", 0},
    // The device claims 256-byte pages but has 128-byte ones: the host writes by the claim.
    {"device_findings/geometry_of_256_byte_pages", 0},
};

TEST(CommittedInputs, ReachTheirOutcome)
{
    for (const Expected &expected : OUTCOMES) {
        const device_fuzz::Outcome outcome = replay(fs::path(FUZZ_INPUTS_DIR) / expected.input);
        EXPECT_EQ(outcome.result, expected.result) << expected.input;
        EXPECT_EQ(outcome.violation, "") << expected.input;
    }
}

} // namespace
