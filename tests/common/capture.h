// Captures what the code under test writes to standard output or standard error.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

// Everything in `file` from its start; leaves the position at its end for further writes.
inline std::string read_whole_stream(std::FILE *file)
{
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        out.append(chunk, n);
    std::fseek(file, 0, SEEK_END);
    return out;
}

// Redirects one file descriptor (1 or 2) to a temporary file while alive.
class FdCapture
{
  public:
    explicit FdCapture(int fd) : fd_(fd)
    {
        std::fflush(fd == 1 ? stdout : stderr);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~FdCapture()
    {
        restore();
        if (file_)
            std::fclose(file_);
    }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Everything written so far; the capture goes on.
    std::string text()
    {
        std::fflush(fd_ == 1 ? stdout : stderr);
        return read_whole_stream(file_);
    }

    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

  private:
    int fd_;
    int saved_ = -1;
    std::FILE *file_ = nullptr;
};

struct StdoutCapture : FdCapture {
    StdoutCapture() : FdCapture(1) {}
};
struct StderrCapture : FdCapture {
    StderrCapture() : FdCapture(2) {}
};
