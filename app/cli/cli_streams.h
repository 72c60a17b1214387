// The program's standard streams: never left closed, their write errors kept for the end, and
// the device trace's unfinished line ended before a message is written under it.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file opened
// later (a device node) takes a standard stream's number. Call before anything else.
void open_missing_standard_fds(void);

// A stream that writes through to another one at once and remembers why the first failed
// write failed; a failed write never stops the program.
class checked_stream
{
  public:
    // Writes to `under`, line by line when `by_line`, else in blocks.
    checked_stream(FILE *under, bool by_line);
    ~checked_stream();
    checked_stream(const checked_stream &) = delete;
    checked_stream &operator=(const checked_stream &) = delete;

    // The stream to write to (`under` itself when the wrapper could not be made).
    FILE *stream() const { return stream_ ? stream_ : under_; }
    // Flushes everything written; 0, or the errno of the first write that failed.
    int finish();

  private:
    static ssize_t write_through(void *cookie, const char *data, size_t size);

    FILE *under_;
    FILE *stream_ = nullptr;
    std::atomic<int> error_{0};
};
