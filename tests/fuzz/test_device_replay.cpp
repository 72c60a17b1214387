// The committed inputs of the device fuzz target, replayed through its harness in the ordinary
// test run: the seeds, and every input on which the target once found a fault, so that what it
// found stays fixed.
#include "device_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

device_fuzz::Outcome replay(const fs::path &path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    return device_fuzz::run_upgrade(device_fuzz::decode_script(bytes.data(), bytes.size()));
}

std::vector<fs::path> committed_inputs()
{
    std::vector<fs::path> inputs;
    for (const char *folder : {DEVICE_CORPUS_DIR, DEVICE_FINDINGS_DIR}) {
        std::error_code missing;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder, missing))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

class CommittedInput : public ::testing::TestWithParam<fs::path>
{
};

TEST_P(CommittedInput, KeepsEveryPromise)
{
    EXPECT_EQ(replay(GetParam()).violation, "");
}

INSTANTIATE_TEST_SUITE_P(Replayed, CommittedInput, ::testing::ValuesIn(committed_inputs()),
                         [](const ::testing::TestParamInfo<fs::path> &info) {
                             std::string name = info.param.parent_path().filename().string() + "_" +
                                                info.param.filename().string();
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                                 '_');
                             return name;
                         });

// The seeds are the reads of a real successful upgrade: a fuzzer that starts from them starts
// from a device that gets all the way through, so they must keep doing that.
TEST(DeviceSeeds, UpgradeTheDevice)
{
    for (const char *seed : {"upgrade_replies", "upgrade_spelled_out"}) {
        const device_fuzz::Outcome outcome = replay(fs::path(DEVICE_CORPUS_DIR) / seed);
        EXPECT_EQ(outcome.result, 0) << seed;
        EXPECT_EQ(outcome.violation, "") << seed;
    }
}

} // namespace
