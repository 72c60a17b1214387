// What a SIGINT, SIGTERM or SIGHUP does: before any device is reset, end the program at once;
// once upgrades are past their first reset, let them finish (a second signal aborts them before
// their next flash write, leaving the device in its bootloader) and end after them.
#pragma once

#include "support/thread_safety.h"

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Which upgrades are between their first reset and their done request. Shared by the upgrade
// threads and the signal watcher.
class upgrade_gate
{
  public:
    explicit upgrade_gate(size_t devices);

    // Called by upgrade `index` before its first reset: true when it may go on, false once an
    // interruption began.
    bool enter(size_t index);
    // Upgrade `index` ended, done, failed or stopped at the gate: its result is complete.
    void leave(size_t index);
    // No upgrade enters from now on; the ones inside now.
    std::vector<size_t> close();
    // True once close() was called.
    bool closed();
    // Upgrade `index` entered and left again: its result is complete.
    bool has_left(size_t index);

  private:
    enum pass_state { WAITING, INSIDE, LEFT };

    pell_mutex mutex_;
    bool closed_ PELL_GUARDED_BY(mutex_) = false;
    std::vector<pass_state> state_ PELL_GUARDED_BY(mutex_);
};

// A thread that waits for the signals and acts on them as the program's state asks.
class signal_watch
{
  public:
    // `say` writes one message line on standard error; `end_now(status)` writes what the
    // program owes and ends the process.
    signal_watch(std::function<void(const std::string &)> say,
                 std::function<void(int status)> end_now);
    ~signal_watch();
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;

    // From now on a signal lets the upgrades inside `gate` finish; `names[i]` tells upgrade i.
    // Null: back to ending at once.
    void guard(upgrade_gate *gate, std::vector<std::string> names);

  private:
    void run();
    void on_signals(int count);

    std::function<void(const std::string &)> say_;
    std::function<void(int)> end_now_;
    pell_mutex mutex_;
    upgrade_gate *gate_ PELL_GUARDED_BY(mutex_) = nullptr;
    std::vector<std::string> names_ PELL_GUARDED_BY(mutex_);
    int seen_ PELL_GUARDED_BY(mutex_) = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};
