// Shared helpers of the upgrade tests: images, temporary files, raw replies, output matchers.
#pragma once

#include "cbor/cbor.h"
#include "common/capture.h"
#include "common/regex_text.h"
#include "device/device.h"
#include "sim/pellsim.h"
#include "upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace upgrade_test
{

constexpr uint32_t PAGE = 128; // page size of the simulated device's default geometry

// Every percentage the procedure reports through its callback.
struct ProgressLog {
    std::vector<int> values;
};

inline void record_progress(int percent, void *context)
{
    static_cast<ProgressLog *>(context)->values.push_back(percent);
}

// An image with no 0xFF bytes (so a misplaced separator shows) and, when `version` is given,
// the marker the device reads its new version from.
inline std::vector<uint8_t> make_image(size_t length, const std::string &version = "")
{
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; i++)
        image[i] = uint8_t((i * 7 + (i >> 7)) % 0xFF);
    std::string marker = "PELLX2-VERSION=" + version;
    if (!version.empty() && marker.size() + 17 <= length) {
        std::copy(marker.begin(), marker.end(), image.begin() + 16);
        image[16 + marker.size()] = 0;
    }
    return image;
}

// A file that lives as long as the object, named after the running test.
class TempFile
{
  public:
    // `suffix` tells apart several files of one test.
    explicit TempFile(const std::vector<uint8_t> &bytes, const std::string &suffix = "")
    {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        path_ = ::testing::TempDir() + "pell_upgrade_" + std::to_string(getpid()) + "_" + name +
                suffix + ".bin";
        std::FILE *file = std::fopen(path_.c_str(), "wb");
        if (file) {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// One entry of the "Flash" map; a negative value or one above 32 bits is encoded as it is.
struct FlashEntry {
    const char *key;
    int64_t value;
};

// A whole mem reply: [status, {"Flash": {entries}}].
inline std::vector<uint8_t> mem_reply(const std::vector<FlashEntry> &entries, int status = 0)
{
    uint8_t buf[256];
    cbor_encoder enc;
    cbor_encoder_init(&enc, buf, sizeof buf);
    cbor_fmt_array(&enc, 2);
    cbor_fmt_int(&enc, status);
    cbor_fmt_map(&enc, 1);
    cbor_put_tstr(&enc, "Flash");
    cbor_fmt_map(&enc, entries.size());
    for (const FlashEntry &entry : entries) {
        cbor_put_tstr(&enc, entry.key);
        cbor_fmt_int(&enc, entry.value);
    }
    return std::vector<uint8_t>(buf, buf + cbor_encoded_len(&enc));
}

inline std::vector<FlashEntry> geometry_entries(int64_t pages, int64_t total, int64_t sectors,
                                                int64_t app)
{
    return {{"Pages", pages}, {"Total", total}, {"Sectors", sectors}, {"App", app}};
}

// A level-1 message as the procedure logs it: "[E] <function>(<line>): <text>".
struct Logged {
    std::string function;
    std::string text; // without the line end; a final '*' stands for the rest of the line
};

// The level-1 texts whose words are fixed (the beginning of each): the only log lines a test
// asserts. What went wrong is asserted through the job's error and reason.
inline bool fixed_words(const std::string &text)
{
    static const char *const fixed[] = {"device not in bootloader",
                                        "Unable to reboot device",
                                        "bootloader not detected",
                                        "specify a file",
                                        "could not open input file",
                                        "can't talk to device",
                                        "App wont fit: ",
                                        "invalid image length, not a multiple of ",
                                        "Upgrade failed",
                                        "Firmware verification failed",
                                        "Device not found",
                                        "could not reset device",
                                        "Unable to set flag",
                                        "HID Error: ",
                                        "HID write failed",
                                        "current packet length ",
                                        "array content not found at key",
                                        "can't get return value",
                                        "Command error",
                                        "can't allocate memory",
                                        "file ",
                                        "invalid file",
                                        "invalid buffer",
                                        "error reading file",
                                        "could not allocate memory"};
    for (const char *words : fixed)
        if (text.compare(0, strlen(words), words) == 0)
            return true;
    return false;
}

// The messages appear in `log` in this order, and no other level-1 line of fixed words does.
inline ::testing::AssertionResult logged_exactly(const std::string &log,
                                                 const std::vector<Logged> &expected)
{
    std::string::const_iterator from = log.begin();
    for (const Logged &message : expected) {
        std::string text = message.text;
        std::string rest;
        if (!text.empty() && text.back() == '*') {
            text.pop_back();
            rest = "[^\n]*";
        }
        std::regex pattern("\\[E\\] " + regex_escape(message.function) +
                           "\\(\\d+\\): " + regex_escape(text) + rest + "\n");
        std::smatch match;
        if (!std::regex_search(from, log.end(), match, pattern))
            return ::testing::AssertionFailure() << "missing (in this order) \"" << message.function
                                                 << ": " << message.text << "\" in:\n"
                                                 << log;
        from = match[0].second;
    }
    size_t errors = 0;
    static const std::regex line(R"(\[E\] \w+\(\d+\): ([^\n]*)\n)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        errors += fixed_words((*it)[1]);
    if (errors != expected.size())
        return ::testing::AssertionFailure()
               << errors << " level-1 lines of fixed words, expected " << expected.size() << ":\n"
               << log;
    return ::testing::AssertionSuccess();
}

// Each piece appears in `text` after the one before it.
inline ::testing::AssertionResult appears_in_order(const std::string &text,
                                                   const std::vector<std::string> &pieces)
{
    size_t from = 0;
    for (const std::string &piece : pieces) {
        size_t at = text.find(piece, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing (in this order) \"" << piece << "\" in:\n"
                   << text;
        from = at + piece.size();
    }
    return ::testing::AssertionSuccess();
}

// The percentages of the text progress lines, in order.
inline std::vector<int> progress_percentages(const std::string &out)
{
    std::vector<int> values;
    static const std::regex line(R"(\] (\d+)%\r)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        values.push_back(std::stoi((*it)[1]));
    return values;
}

inline std::vector<pellsim::RequestKind> request_kinds()
{
    std::vector<pellsim::RequestKind> kinds;
    for (const pellsim::Request &request : pellsim::first_device().requests())
        kinds.push_back(request.kind);
    return kinds;
}

// (first page index, byte count) of every flash write request the device received.
inline std::vector<std::pair<uint32_t, uint32_t>> flash_writes()
{
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const pellsim::Request &request : pellsim::first_device().requests())
        if (request.kind == pellsim::RequestKind::FlashWrite)
            writes.emplace_back(request.page, request.len);
    return writes;
}

inline dev_handle *open_device(pellsim::Mode mode)
{
    pellsim::first_device().plug(mode);
    return usb_init();
}

} // namespace upgrade_test

// Readable names of request kinds in failure output.
namespace pellsim
{
inline void PrintTo(RequestKind kind, std::ostream *os)
{
    static const char *const names[] = {"Any",        "Version", "Mem",  "Reset",
                                        "FlashWrite", "Verify",  "Done", "Unknown"};
    *os << names[static_cast<int>(kind)];
}
} // namespace pellsim
