// The station run in this process over the simulated bus, on a thread of its own, with a view
// that keeps every finished record for the test to wait on. Every wait is on the clock of the
// calling thread, so that the same code runs on the real clock and in lockstep on a virtual one.
#pragma once

#include "station.h"
#include "support/clock.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace station_test
{

// Keeps the finished records, by serial number, and lets other threads wait for them.
class RecordingView final : public station_view
{
  public:
    void on_started(const station_port &) override {}
    void on_stage(const station_port &) override {}
    void on_finished(const station_port &, const station_record &record) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        for (const int waker : wakers_)
            ring(waker);
    }
    void on_log_error(const std::string &reason) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_errors_.push_back(reason);
    }
    void on_log_back() override {}
    void on_stopping(int) override {}
    void on_refresh(const std::vector<const station_port *> &, const station_totals &) override
    {
    }
    bool wants_ticks() const override { return false; }

    // The `nth` (0-based) record of `serial`, once there; nothing after `timeout` on the calling
    // thread's clock. The wait is a poll on that clock: a thread in lockstep hands its turn on.
    std::optional<station_record> wait_for(const std::string &serial, size_t nth,
                                           std::chrono::milliseconds timeout)
    {
        const int64_t deadline = clock_now_us() + int64_t(timeout.count()) * 1000;
        const int waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::optional<station_record> found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wakers_.insert(waker);
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                found = nth_of(serial, nth);
            }
            const int64_t left_us = deadline - clock_now_us();
            if (found || left_us <= 0 || waker < 0)
                break;
            struct pollfd ready = {waker, POLLIN, 0};
            clock_poll(&ready, 1, int((left_us + 999) / 1000));
            uint64_t rings = 0;
            if (read(waker, &rings, sizeof rings) < 0) {
                // nothing rang: the time ran out, checked above
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wakers_.erase(waker);
        }
        if (waker >= 0)
            close(waker);
        return found;
    }
    std::vector<station_record> records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<std::string> log_errors()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_errors_;
    }

  private:
    std::optional<station_record> nth_of(const std::string &serial, size_t nth) const
    {
        for (const station_record &record : records_)
            if (record.serial == serial && nth-- == 0)
                return record;
        return std::nullopt;
    }

    static void ring(int fd)
    {
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) < 0) {
            // a full counter still wakes the waiter
        }
    }

    std::mutex mutex_;
    std::set<int> wakers_;                // of the waits under way; guarded by mutex_
    std::vector<station_record> records_; // guarded by mutex_
    std::vector<std::string> log_errors_; // guarded by mutex_
};

// station_run on its own thread, on the clock of the thread that makes the object, until stop()
// or the end of the object.
class StationThread
{
  public:
    explicit StationThread(const station_config &config) : config_(config)
    {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0)
            stop_[0] = stop_[1] = -1;
        ended_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = clock_thread([this] {
            ran_ = station_run(config_, &view_, stop_[0], &totals_, &reason_);
            const uint64_t one = 1;
            if (write(ended_, &one, sizeof one) < 0) {
                // stop() then waits for no one
            }
        });
    }
    ~StationThread()
    {
        stop();
        close(stop_[0]);
        close(stop_[1]);
        close(ended_);
    }
    StationThread(const StationThread &) = delete;
    StationThread &operator=(const StationThread &) = delete;

    // Asks the station to stop (as the first signal does) and waits for it to end.
    void stop()
    {
        if (!thread_.joinable())
            return;
        const char byte = 1;
        if (write(stop_[1], &byte, 1) != 1)
            return;
        // On the clock: a thread in lockstep lets the station run to its end.
        struct pollfd ended = {ended_, POLLIN, 0};
        while (ended_ >= 0 && clock_poll(&ended, 1, -1) == 0) {
        }
        thread_.join();
    }
    RecordingView &view() { return view_; }
    const station_totals &totals() const { return totals_; }
    bool ran() const { return ran_; }
    const std::string &reason() const { return reason_; }

  private:
    station_config config_;
    RecordingView view_;
    int stop_[2] = {-1, -1};
    int ended_ = -1; // rung once station_run returned
    station_totals totals_;
    bool ran_ = false;
    std::string reason_;
    std::thread thread_;
};

} // namespace station_test
