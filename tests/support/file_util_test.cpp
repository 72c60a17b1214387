/*
 * Checks the helpers that load a whole file into a heap buffer and save a buffer to a file, using
 * real files in a scratch folder. Cases build paths with path(), prepare input with write_file()
 * or inspect results with read_file(), then compare the return value and, for refusals, the logged
 * line. A refused load returns -14 and a refused save -9. The fixture builds on LogSink, so the
 * log streams are redirected before the folder is made and restored after it is removed.
 */
#include "log_sink.h"
#include "support/file_util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// A private scratch folder for each case, removed with its contents afterwards.
class FileHelpers : public LogSink
{
  protected:
    void SetUp() override
    {
        LogSink::SetUp();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a literal.
        char pattern[] = "/tmp/pell_support_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        LogSink::TearDown();
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // EXPECT is used because gtest's ASSERT macros return without a value and so need a void
    // function.
    std::string write_file(const char *name, const std::string &bytes) const
    {
        std::string p = path(name);
        FILE *f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }

    // A file that can't be opened gives the marker "<missing>", which a case can tell from the
    // empty string of an empty file.
    std::string read_file(const std::string &p) const
    {
        std::string bytes;
        FILE *f = std::fopen(p.c_str(), "rb");
        if (!f)
            return "<missing>";
        // An int, because a char holding 0xFF could compare equal to EOF and end the read early.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back(static_cast<char>(c));
        std::fclose(f);
        return bytes;
    }

    std::string dir_;
};

using FileToBuf = FileHelpers;

// The caller frees the buffer, which holds one byte more than the file, set to zero: buf[12] for
// the 12-byte image, buf[0] for the empty file. So an empty file still yields a non-null buffer
// and returns 0.
TEST_F(FileToBuf, ReadsWholeFileAndZeroesTheSpareByte)
{
    const std::string contents("\x00\xff\x01 image \x7f\x80", 12);
    for (const std::string &bytes : {contents, std::string()}) {
        SCOPED_TRACE(bytes.size());
        std::string p = write_file("image.bin", bytes);
        uint8_t *buf = nullptr;
        ASSERT_EQ(file_to_buf(p.c_str(), &buf, "rb"), static_cast<int64_t>(bytes.size()));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), bytes.size()), bytes);
        EXPECT_EQ(buf[bytes.size()], 0);
        std::free(buf);
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(FileToBuf, RefusesMissingFileAndNonRegularFiles)
{
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    const struct {
        std::string path;
        const char *rest;
    } cases[] = {
        {path("absent.bin"), "file %s not found\n"},
        {path("no/such/folder.bin"), "file %s not found\n"},
        {path("folder"), "file %s size unknown\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The sink keeps growing across the cases, so only the text past this length belongs to
        // the call below.
        std::string before = logged();
        uint8_t *buf = nullptr;
        EXPECT_EQ(file_to_buf(c.path.c_str(), &buf, "rb"), -14);
        EXPECT_EQ(buf, nullptr);
        std::string rest = c.rest;
        rest.replace(rest.find("%s"), 2, c.path);
        EXPECT_TRUE(is_error_message(logged().substr(before.size()), "file_to_buf", rest))
            << logged();
    }
}

// With every permission bit cleared the open fails, and that is reported in the same "not found"
// words as an absent file.
TEST_F(FileToBuf, RefusesUnreadableFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permissions";
    std::string p = write_file("locked.bin", "abc");
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    uint8_t *buf = nullptr;
    EXPECT_EQ(file_to_buf(p.c_str(), &buf, "rb"), -14);
    EXPECT_TRUE(is_error_message(logged(), "file_to_buf", "file " + p + " not found\n"))
        << logged();
}

// fopen on a FIFO without a writer blocks for good, and a FIFO has no size to measure. The
// call runs in a child process under an alarm so that a regression fails instead of hanging.
TEST_F(FileToBuf, RefusesFifoWithoutBlocking)
{
    std::string p = path("pipe");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // gtest matches the pattern against the child's standard error, so the child sends its log
    // streams there; the swap doesn't reach the parent. If the alarm fires, the child dies by a
    // signal, which ExitedWithCode(0) doesn't accept.
    EXPECT_EXIT(
        {
            alarm(10);
            for (FILE *&stream : logfds)
                stream = stderr;
            uint8_t *buf = nullptr;
            std::exit(file_to_buf(p.c_str(), &buf, "rb") == -14 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "file_to_buf\\([0-9]+\\): file .*pipe size unknown");
}

TEST_F(FileToBuf, RefusesMissingArguments)
{
    std::string p = write_file("image.bin", "abc");
    uint8_t *buf = nullptr;
    EXPECT_EQ(file_to_buf(nullptr, &buf, "rb"), -14);
    EXPECT_TRUE(is_error_message(logged(), "file_to_buf", "invalid file\n")) << logged();

    std::string before = logged();
    EXPECT_EQ(file_to_buf(p.c_str(), nullptr, "rb"), -14);
    EXPECT_EQ(file_to_buf(p.c_str(), &buf, nullptr), -14);
    EXPECT_EQ(buf, nullptr);
    std::string later = logged().substr(before.size());
    // Two calls have logged one line each. Without a newline, npos + 1 wraps to 0, the first piece
    // is empty and its match fails.
    size_t split = later.find('\n') + 1;
    EXPECT_TRUE(is_error_message(later.substr(0, split), "file_to_buf", "invalid buffer\n"))
        << later;
    EXPECT_TRUE(is_error_message(later.substr(split), "file_to_buf", "invalid file operations\n"))
        << later;
}

using BufToFile = FileHelpers;

TEST_F(BufToFile, WritesBytesWithTheGivenMode)
{
    const uint8_t bytes[] = {0x00, 0xFF, 0x41, 0x0A};
    std::string p = path("out.bin");
    EXPECT_EQ(buf_to_file(p.c_str(), bytes, sizeof bytes, "wb"), 4);
    EXPECT_EQ(read_file(p), std::string("\x00\xff\x41\x0a", 4));
    // Appends only the third byte, 0x41, so the file grows from four bytes to five; a truncating
    // mode would leave just one.
    EXPECT_EQ(buf_to_file(p.c_str(), bytes + 2, 1, "ab"), 1);
    EXPECT_EQ(read_file(p), std::string("\x00\xff\x41\x0a\x41", 5));
    EXPECT_EQ(logged(), "");
}

// Opening with "wb" already empties the file, so a count of 0 is a success that returns 0, not a
// refusal.
TEST_F(BufToFile, CountZeroWithTruncatingModeLeavesEmptyFile)
{
    std::string p = write_file("old.bin", "old contents");
    const uint8_t byte = 0x55;
    EXPECT_EQ(buf_to_file(p.c_str(), &byte, 0, "wb"), 0);
    EXPECT_EQ(read_file(p), "");
}

// Rows with several bad arguments fix the order of the checks: with all three null the path is
// reported, with data and mode null the data.
TEST_F(BufToFile, ChecksPathThenDataThenMode)
{
    const uint8_t byte = 0x55;
    std::string p = path("never.bin");
    const struct {
        const char *path;
        const uint8_t *data;
        const char *mode;
        const char *rest;
    } cases[] = {
        {nullptr, nullptr, nullptr, "file (null) could not be opened\n"},
        {p.c_str(), nullptr, nullptr, "invalid buffer\n"},
        {p.c_str(), nullptr, "wb", "invalid buffer\n"},
        {p.c_str(), &byte, nullptr, "invalid file operations\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        std::string before = logged();
        EXPECT_EQ(buf_to_file(c.path, c.data, 1, c.mode), -9);
        EXPECT_TRUE(is_error_message(logged().substr(before.size()), "buf_to_file", c.rest))
            << logged();
    }
    // The arguments are checked before the open; otherwise "wb" in the third row would have
    // created the file.
    EXPECT_EQ(read_file(p), "<missing>");
}

TEST_F(BufToFile, ReportsOpenAndWriteFailures)
{
    const std::vector<uint8_t> bytes(3, 0x55);
    std::string unopenable = path("no/such/folder.bin");
    EXPECT_EQ(buf_to_file(unopenable.c_str(), bytes.data(), bytes.size(), "wb"), -9);
    EXPECT_TRUE(
        is_error_message(logged(), "buf_to_file", "file " + unopenable + " could not be opened\n"))
        << logged();

    // A full device refuses the bytes; with so few of them that shows only when the stream
    // is flushed at close.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full not available";
    std::string before = logged();
    EXPECT_EQ(buf_to_file("/dev/full", bytes.data(), bytes.size(), "wb"), -9);
    EXPECT_TRUE(is_error_message(logged().substr(before.size()), "buf_to_file",
                                 "file could not be saved\n"))
        << logged();
}

} // namespace
