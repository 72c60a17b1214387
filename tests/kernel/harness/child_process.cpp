/*
 * Spawns a program with its output streams redirected and collects what it prints on a background
 * thread. start() opens the streams, spawns the child and starts the reader, which appends to out_
 * and err_ under lock_ and signals grew_ for the waiting calls. finish() reaps the child, killing
 * it at the deadline, and then ends the reader, so the captured text no longer changes once it
 * returns. The reader has a stop pipe of its own because a stream may outlive the child. Terminal
 * size and descriptors to close must be set before start().
 */
#include "harness/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace hidbus
{

namespace
{

constexpr std::chrono::milliseconds kReapPoll{5};
// How long end_reader() lets the streams run on before it stops the reader.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

std::string name_of(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

// This process's environment with `overrides` put in place of same-named entries.
std::vector<std::string> merged_environment(const std::vector<std::string> &overrides)
{
    std::vector<std::string> merged;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // Names are compared up to the '=', so an override "A=2" drops an inherited "A=1" but
        // leaves "AB=1" alone.
        for (const std::string &o : overrides)
            replaced = replaced || name_of(o) == name_of(text);
        if (!replaced)
            merged.push_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is
// used. The closing null marks the end of the list for posix_spawn().
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (std::string &text : texts)
        out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

// A raw pty for the child's standard output of `columns` x `rows` (0: as it comes); the master
// stays here.
bool open_terminal(int &master, int &slave, unsigned short columns, unsigned short rows)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0)
        return false;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode;
    if (slave < 0 || tcgetattr(slave, &mode) != 0)
        return false;
    cfmakeraw(&mode); // no "\r\n" for "\n"
    winsize size = {};
    size.ws_col = columns;
    size.ws_row = rows;
    return tcsetattr(slave, TCSANOW, &mode) == 0 &&
           (columns == 0 || ioctl(slave, TIOCSWINSZ, &size) == 0);
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::string describe(const ExitStatus &status)
{
    if (status.exited)
        return "exit " + std::to_string(status.code);
    std::string text = "signal " + std::to_string(status.signal);
    if (status.timed_out)
        text += " (killed after the time-out)";
    return text;
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !reaped_)
        stop(SIGKILL, std::chrono::milliseconds(5000));
    end_reader();
}

bool ChildProcess::open_streams(Output output, int &out_write, int &err_write)
{
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    bool ok = pipe2(err_pipe, O_CLOEXEC) == 0 && pipe2(stop_pipe_, O_CLOEXEC) == 0;
    if (ok && output == Output::Terminal) {
        ok = open_terminal(out_pipe[0], out_pipe[1], columns_, rows_);
    } else if (ok && output == Output::Full) {
        out_pipe[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ok = out_pipe[1] >= 0;
    } else if (ok && output != Output::Closed) {
        ok = pipe2(out_pipe, O_CLOEXEC) == 0;
        if (ok && output == Output::ReaderGone)
            close_fd(out_pipe[0]); // the reader went before the child wrote anything
    }
    // Handed over even after a failure, so that start() and end_reader() close whatever was
    // opened. With Output::Closed both ends stay -1, and start() then closes descriptor 1 in the
    // child.
    out_fd_ = out_pipe[0];
    out_write = out_pipe[1];
    err_fd_ = err_pipe[0];
    err_write = err_pipe[1];
    if (!ok)
        error_ = std::string("pipes: ") + std::strerror(errno);
    return ok;
}

bool ChildProcess::start(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env, Output output)
{
    int out_write = -1, err_write = -1;
    int failed = -1;
    if (open_streams(output, out_write, err_write)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_write >= 0)
            posix_spawn_file_actions_adddup2(&actions, out_write, 1);
        else
            posix_spawn_file_actions_addclose(&actions, 1);
        // The actions run in the order they were added. The copies made by dup2 survive the exec,
        // while the originals are close-on-exec; the closing of descriptors 0 or 2 must come after
        // these redirections to have effect.
        posix_spawn_file_actions_adddup2(&actions, err_write, 2);
        for (int fd : closed_in_child_)
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> args = argv;
        std::vector<std::string> environment = merged_environment(env);
        // As from a shell: every signal at its default and none blocked, whatever this
        // process ignores (an ignored SIGPIPE would be inherited).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Without these flags posix_spawn() ignores both signal sets.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // The error number is the return value, not errno. `failed` starts at -1, so streams that
        // could not be opened also take the failure path below, with the error_ that
        // open_streams() set.
        failed = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes,
                             pointers(args).data(), pointers(environment).data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed)
            error_ = args[0] + ": " + std::strerror(failed);
    }
    // The child holds its ends now; here they would keep the streams from ending.
    close_fd(out_write);
    close_fd(err_write);
    if (failed) {
        // With no process number, finish(), stop() and send() do nothing.
        pid_ = -1;
        end_reader();
        return false;
    }
    reader_ = std::thread([this] { read_output(); });
    return true;
}

void ChildProcess::set_terminal_size(unsigned short columns, unsigned short rows)
{
    columns_ = columns;
    rows_ = rows;
}

bool ChildProcess::resize_terminal(unsigned short columns, unsigned short rows) const
{
    winsize size = {};
    size.ws_col = columns;
    size.ws_row = rows;
    // On a pipe the ioctl fails, so only a terminal can give true.
    return out_fd_ >= 0 && ioctl(out_fd_, TIOCSWINSZ, &size) == 0;
}

void ChildProcess::close_in_child(int fd)
{
    closed_in_child_.push_back(fd);
}

void ChildProcess::send(int signal) const
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, signal);
}

bool ChildProcess::wait_for_error(const std::string &text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(lock_);
    // The whole text is searched each time, so a match split over two reads is found. The end of
    // output also ends the wait, hence the second search to tell the two apart.
    return grew_.wait_for(hold, timeout, [&] {
        return err_.find(text) != std::string::npos || output_ended_;
    }) && err_.find(text) != std::string::npos;
}

void ChildProcess::read_output()
{
    // poll() skips entries with a negative descriptor: a stream that was never opened or has ended
    // needs no special case.
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    std::string *sinks[2] = {&out_, &err_};
    int open_streams = int(out_fd_ >= 0) + int(err_fd_ >= 0);
    while (open_streams > 0 && poll(fds, 3, -1) >= 0 && !fds[2].revents) {
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed writer may report only a hang-up, and
            // the read must then see the end.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) { // EOF, or EIO from a terminal whose last writer closed it
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            std::lock_guard<std::mutex> hold(lock_);
            sinks[i]->append(chunk, static_cast<size_t>(n));
            grew_.notify_all();
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Reached on every way out of the loop, so waiters are released even when the reader was told
    // to stop.
    output_ended_ = true;
    grew_.notify_all();
}

// Can be called again: after the first time there is no thread to join and every descriptor is -1.
void ChildProcess::end_reader()
{
    if (reader_.joinable()) {
        std::unique_lock<std::mutex> hold(lock_);
        // A grandchild may hold the streams open: stop reading after a while.
        if (!grew_.wait_for(hold, kDrainAfterExit, [&] { return output_ended_; })) {
            const char byte = 0;
            (void)!::write(stop_pipe_[1], &byte, 1);
        }
        // The reader needs lock_ to set output_ended_; joining while holding it would deadlock.
        hold.unlock();
        reader_.join();
    }
    // Closed only after the join, since the reader polls these numbers until it ends.
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(stop_pipe_[0]);
    close_fd(stop_pipe_[1]);
}

bool ChildProcess::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(lock_);
    return grew_.wait_for(hold, timeout, [&] {
        return out_.find(text) != std::string::npos || output_ended_;
    }) && out_.find(text) != std::string::npos;
}

ExitStatus ChildProcess::finish(std::chrono::milliseconds timeout)
{
    // A child that never started gives the default status, code -1; one already reaped gives its
    // stored status again.
    if (pid_ <= 0 || reaped_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    pid_t done = 0;
    // The child is checked before the clock, so even a zero timeout notices one that has already
    // ended.
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kReapPoll);
    if (done == 0) {
        kill(pid_, SIGKILL);
        // This wait may block, since SIGKILL cannot be caught or ignored.
        done = waitpid(pid_, &raw, 0);
        status_.timed_out = true;
    }
    reaped_ = true;
    if (done == pid_) {
        status_.exited = WIFEXITED(raw);
        // An exit with 3 gives code 3 and signal 0; a death by signal 9 gives code -1 and signal
        // 9.
        status_.code = status_.exited ? WEXITSTATUS(raw) : -1;
        status_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }
    end_reader();
    return status_;
}

void ChildProcess::send(int signal)
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, signal);
}

ExitStatus ChildProcess::stop(int signal, std::chrono::milliseconds timeout)
{
    // Once reaped, the process number may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_)
        kill(pid_, signal);
    return finish(timeout);
}

std::string ChildProcess::out() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
}

std::string ChildProcess::err() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
}

ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   std::chrono::milliseconds timeout)
{
    ChildRun run;
    ChildProcess child;
    if (!child.start(argv, env)) {
        run.error = child.error();
        return run;
    }
    // The outputs are copied after finish(), when the reader has ended.
    run.status = child.finish(timeout);
    run.out = child.out();
    run.err = child.err();
    return run;
}

} // namespace hidbus
