/*
 * Turns signals into either an immediate end or a grace period for upgrades under way. The gate
 * keeps one state per upgrade under one mutex, so close() shuts it and lists those inside in a
 * single step: an upgrade is either in that list or refused by enter(). The watcher's thread
 * sleeps in poll() and passes the signal count to on_signals(), which closes the guarded gate.
 */
#include "cli_interrupt.h"

#include "cli_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

upgrade_gate::upgrade_gate(size_t devices) : state_(devices, WAITING) {}

bool upgrade_gate::enter(size_t index)
{
    pell_lock lock(mutex_);
    if (closed_)
        return false;
    state_[index] = INSIDE;
    return true;
}

void upgrade_gate::leave(size_t index)
{
    pell_lock lock(mutex_);
    state_[index] = LEFT;
}

std::vector<size_t> upgrade_gate::close()
{
    pell_lock lock(mutex_);
    closed_ = true;
    std::vector<size_t> inside;
    for (size_t i = 0; i < state_.size(); ++i)
        if (state_[i] == INSIDE)
            inside.push_back(i);
    return inside;
}

bool upgrade_gate::closed()
{
    pell_lock lock(mutex_);
    return closed_;
}

bool upgrade_gate::has_left(size_t index)
{
    pell_lock lock(mutex_);
    return state_[index] == LEFT;
}

signal_watch::signal_watch(std::function<void(const std::string &)> say,
                           std::function<void(int)> end_now)
    : say_(std::move(say)), end_now_(std::move(end_now))
{
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0 || cli_signal_fd() < 0)
        return; // no watcher: the signals stay recorded, and the end says so
    thread_ = std::thread([this] { run(); });
}

signal_watch::~signal_watch()
{
    if (thread_.joinable()) {
        // The byte's value is ignored: its arrival makes run() return, and without it join() could
        // wait without end.
        const char byte = 0;
        (void)!write(stop_pipe_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : stop_pipe_)
        if (fd >= 0)
            close(fd);
}

void signal_watch::guard(upgrade_gate *gate, std::vector<std::string> names)
{
    pell_lock lock(mutex_);
    gate_ = gate;
    names_ = std::move(names);
}

void signal_watch::run()
{
    pollfd fds[2] = {{cli_signal_fd(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A signal that came before the watcher started counts too.
    for (;;) {
        // Drained before the count is read, so that a signal landing in between wakes poll()
        // again.
        cli_signal_drain();
        on_signals(cli_signal_count());
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
    }
}

void signal_watch::on_signals(int count)
{
    // Held while gate_ is in use, so guard(nullptr) returns only when the gate is no longer
    // touched and may be destroyed.
    pell_lock lock(mutex_);
    const int before = seen_;
    seen_ = count;
    if (before == 0 && count > 0) {
        const std::vector<size_t> inside = gate_ ? gate_->close() : std::vector<size_t>();
        if (inside.empty()) {
            end_now_(cli_signal_status());
            return;
        }
        for (size_t index : inside)
            say_("finishing the upgrade of " + names_[index] +
                 "; a second signal aborts it, leaving the device in its bootloader, which a "
                 "later upgrade recovers");
    }
    // count is a running total: a jump from 0 to 2 can pass through both branches.
    if (before < 2 && count >= 2 && gate_)
        say_("aborting: each device still being upgraded stops before its next flash write and "
             "waits in its bootloader; a later upgrade recovers it");
}
