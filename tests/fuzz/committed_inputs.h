// The committed inputs of a fuzz target (its seeds and the inputs on which it once found a
// fault), for the tests that replay them in the ordinary run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz_inputs
{

namespace fs = std::filesystem;

inline std::vector<uint8_t> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every file in the given folders below FUZZ_INPUTS_DIR, in order.
inline std::vector<fs::path> committed_inputs(std::initializer_list<const char *> folders)
{
    std::vector<fs::path> inputs;
    for (const char *folder : folders) {
        std::error_code missing;
        const fs::path path = fs::path(FUZZ_INPUTS_DIR) / folder;
        for (const fs::directory_entry &entry : fs::directory_iterator(path, missing))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// "folder_file", with what a test name cannot hold replaced.
inline std::string test_name(const ::testing::TestParamInfo<fs::path> &info)
{
    std::string name =
        info.param.parent_path().filename().string() + "_" + info.param.filename().string();
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

} // namespace fuzz_inputs
