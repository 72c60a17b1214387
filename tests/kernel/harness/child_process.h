// A program run as a child process, its output captured while it runs, its end bounded in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace hidbus
{

// How a child ended.
struct ExitStatus {
    bool exited = false; // ended by itself through exit()
    int code = -1;       // its exit code when `exited`
    int signal = 0;      // the signal that ended it otherwise
    bool timed_out = false; // it was killed for running past its time
};

// "exit 0", "signal 9 (killed after the time-out)": for test messages.
std::string describe(const ExitStatus &status);

class ChildProcess
{
  public:
    // Standard output goes through a pipe, or through a terminal (a pty): a program then
    // line-buffers what it prints as it does for a user in a terminal. Or it cannot be written:
    // a pipe whose reader is gone, /dev/full, or no descriptor at all.
    enum class Output { Pipe, Terminal, ReaderGone, Full, Closed };

    ChildProcess() = default;
    // Kills a child that still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] (a path) with this process's environment overridden by the NAME=value
    // entries in `env`; standard input is /dev/null. False with error() set when it cannot.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               Output output = Output::Pipe);
    // The terminal of Output::Terminal has this size (before start()).
    void set_terminal_size(unsigned short columns, unsigned short rows);
    // Gives the terminal of Output::Terminal a new size, as a user resizing the window does
    // (the child learns it from a SIGWINCH sent by the caller); false when it cannot.
    bool resize_terminal(unsigned short columns, unsigned short rows) const;
    // The child starts with descriptor `fd` (0 or 2) closed (before start()).
    void close_in_child(int fd);
    // The child's process number.
    pid_t pid() const { return pid_; }
    // Sends `signal` to the child without waiting.
    void send(int signal) const;
    // Waits until standard error holds `text`; false on time-out or when output ended without.
    bool wait_for_error(const std::string &text, std::chrono::milliseconds timeout) const;
    // Waits until standard output holds `text`; false on time-out or when output ended without.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout) const;
    // Waits for the child to end; after `timeout` it is killed (SIGKILL).
    ExitStatus finish(std::chrono::milliseconds timeout);
    // Sends `signal` to the child without waiting.
    void send(int signal);
    // Sends `signal` to the child, then waits as finish() does.
    ExitStatus stop(int signal, std::chrono::milliseconds timeout);

    // What it printed so far.
    std::string out() const;
    std::string err() const;
    // Why start() failed.
    const std::string &error() const { return error_; }

  private:
    // Standard output's and standard error's pipes (or terminal); false with error_ set.
    bool open_streams(Output output, int &out_write, int &err_write);
    void read_output();
    void end_reader();

    pid_t pid_ = -1;
    unsigned short columns_ = 0, rows_ = 0;
    std::vector<int> closed_in_child_;
    bool reaped_ = false;
    ExitStatus status_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex lock_;
    mutable std::condition_variable grew_;
    std::string out_;
    std::string err_;
    bool output_ended_ = false;
    std::string error_;
};

// Runs argv to its end (killed after `timeout`); the status and both outputs.
struct ChildRun {
    ExitStatus status;
    std::string out;
    std::string err;
    std::string error; // why it could not start
};
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   std::chrono::milliseconds timeout);

} // namespace hidbus
