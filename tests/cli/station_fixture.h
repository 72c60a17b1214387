// The station run in this process over the simulated bus, on a thread of its own, with a view
// that keeps every finished record for the test to wait on.
#pragma once

#include "station.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
        finished_.notify_all();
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

    // The `nth` (0-based) record of `serial`, once there; nothing after `timeout`.
    std::optional<station_record> wait_for(const std::string &serial, size_t nth,
                                           std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<station_record> found;
        finished_.wait_for(lock, timeout, [&] {
            found = nth_of(serial, nth);
            return found.has_value();
        });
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

    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<station_record> records_; // guarded by mutex_
    std::vector<std::string> log_errors_; // guarded by mutex_
};

// station_run on its own thread until stop() or the end of the object.
class StationThread
{
  public:
    explicit StationThread(const station_config &config) : config_(config)
    {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0)
            stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { ran_ = station_run(config_, &view_, stop_[0], &totals_, &reason_); });
    }
    ~StationThread()
    {
        stop();
        close(stop_[0]);
        close(stop_[1]);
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
    station_totals totals_;
    bool ran_ = false;
    std::string reason_;
    std::thread thread_;
};

} // namespace station_test
