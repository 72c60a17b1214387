// The station's loop: hot-plug events and finished jobs in, jobs out, one state per port.
//
// The hot-plug events say that something changed (and where it went away); the bus listing that
// follows tells what is there. A port's device belongs to its job while the job runs (its
// reboots included); after the job it is left alone while it stays, and also when it leaves and
// comes back with the same serial within the settle span (a device that resets itself after
// its upgrade is not a new plug-in). Records the log cannot take are held back, and no new
// device is taken, until it takes them again.
#include "station.h"

#include "cli_bus.h"
#include "cli_run.h"
#include "device/hotplug.h"
#include "support/clock.h"
#include "support/thread_safety.h"
#include "upgrade/history.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace
{

// Times are microseconds on the clock seam (support/clock.h): the real clock in the product.
constexpr int64_t never_us = INT64_MAX;
constexpr int tick_ms = 200; // redraws while jobs run, when the view asks for them
constexpr int log_retry_ms = 1000; // a log that refused a record is tried again this often
// The kernel tells of a removal before the node is gone from sysfs: for this long after a remove
// event, a listing that still shows the device is taken as stale, not as the device back.
constexpr int departure_ms = 500;
const char *const left_before_start = "it left before its upgrade started";

// A pipe whose read end turns readable when a job has news; closed when it goes.
class wake_pipe
{
  public:
    wake_pipe()
    {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~wake_pipe()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    wake_pipe(const wake_pipe &) = delete;
    wake_pipe &operator=(const wake_pipe &) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int fd() const { return fds_[0]; }
    void poke() const
    {
        const char byte = 1;
        if (write(fds_[1], &byte, 1) < 0) {
            // A full pipe is readable already.
        }
    }
    void drain() const { drain_fd(fds_[0]); }
    static void drain_fd(int fd)
    {
        char bytes[64];
        while (read(fd, bytes, sizeof bytes) > 0) {
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

enum port_state {
    PORT_IDLE,    // nothing there, or nothing the station has taken
    PORT_QUEUED,  // waiting for a free job
    PORT_RUNNING, // its job runs
    PORT_SERVED,  // its job ended; the device is still there, or may come back as the same
};

struct station_job;

struct port_entry {
    station_port shown;
    port_state state = PORT_IDLE;
    dev_listing listing{}; // the device taken, while queued or running
    int told_stage = -1; // the stage the view heard of last
    int64_t history_id = -1; // the row of its last job
    std::unique_ptr<station_job> job;
    bool left = false;          // the device left since its job started
    int64_t ended_us = 0;       // when its last job ended
    std::string served_serial;  // the serial of the device that job served
    bool settles = false;       // it was there when its job ended: a quick return is no plug-in
    int64_t departing_until_us = 0; // a remove event was heard, no add event since
};

// What a job tells the loop. Guarded by `news_mutex` in the station.
struct job_news {
    std::string key;
    bool finished = false;
};

class station;

// One device's job: its thread, and what it tells the station of its upgrade.
struct station_job final : device_upgrade_observer {
    station *owner = nullptr;
    std::string key;
    dev_listing listing{};
    std::atomic<int> stage{UPGRADE_STAGE_STARTING};
    std::atomic<int> percent{0};
    station_record record;
    bool opened = false;                   // its device was opened
    dev_error_code open_failure = DEV_OK; // why it was not, when it was not
    int64_t history_id = -1;               // its row in the history
    std::thread thread;

    void on_stage(upgrade_stage new_stage) override;
    void on_progress(int new_percent, uint64_t, uint64_t) override { percent.store(new_percent); }
};

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class station
{
  public:
    station(const station_config &config, station_view *view) : config_(config), view_(view) {}
    ~station() { join_all(); }
    station(const station &) = delete;
    station &operator=(const station &) = delete;

    bool run(int stop_fd, station_totals *totals, std::string *reason);
    // From a job's thread: news for the loop.
    void tell(const std::string &key, bool finished);

  private:
    bool wanted(const dev_listing &listing) const;
    void wait_for_news(int stop_fd, int monitor_fd);
    bool take_events(hotplug_monitor *monitor);
    void stop_taking();
    bool take_news();
    void finish(port_entry &port);
    void settle(port_entry &port, const station_record &record);
    void keep(const station_record &record, port_entry *port);
    void retry_log();
    void flush_log_at_end();
    void record_unserved(const std::string &key, station_outcome outcome, const char *reason);
    bool same_plug_in(const port_entry &port, const dev_listing &listing) const;
    int wait_ms() const;
    void reconcile();
    void free_departed(const std::map<std::string, dev_listing> &present);
    void queue_arrivals(const std::map<std::string, dev_listing> &present);
    bool relist_due() const;
    void start_queued();
    void start(port_entry &port, const std::string &key);
    void refresh();
    void keep_in_history(const station_record &record, int64_t id);
    int running() const;
    void join_all();
    station_totals totals_now() const;

    const station_config &config_;
    station_view *view_;
    wake_pipe wake_;
    std::map<std::string, port_entry> ports_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::deque<station_record> held_back_; // records the log has not taken yet, oldest first
    int64_t next_log_try_us_ = 0;
    int64_t relist_at_us_ = never_us; // a stale listing ends
    station_totals totals_;
    int64_t started_us_ = clock_now_us();
    pell_mutex news_mutex_; // the jobs' threads tell, the loop takes
    std::vector<job_news> news_ PELL_GUARDED_BY(news_mutex_);
};

void station_job::on_stage(upgrade_stage new_stage)
{
    stage.store(new_stage);
    owner->tell(key, false);
}

station_outcome station_outcome_of(device_outcome outcome)
{
    switch (outcome) {
    case OUTCOME_UPGRADED:
        return STATION_UPGRADED;
    case OUTCOME_CURRENT:
        return STATION_SKIPPED;
    default:
        return STATION_FAILED;
    }
}

void take_result(const device_result &result, station_record *record)
{
    record->version_before = result.version_before;
    record->version_after = result.version_after;
    record->stage = result.stage;
    record->reason = result.reason;
    record->left_in = result.left_in;
    record->flash = result.flash;
    record->seconds = result.seconds;
    const char *error = result_error_name(result);
    record->error = error ? error : "";
    record->outcome = station_outcome_of(result.outcome);
}

void upgrade_device(station_job *job, const station_config &config)
{
    const device_result result = cli_upgrade_device(job->listing, *config.image, config.trace, job,
                                                    config.abort, config.expect_version);
    job->opened = result.opened;
    job->open_failure = result.opened ? DEV_OK : result.cause.code;
    take_result(result, &job->record);
}

// The job's thread: an upgrade, or a skip when the device runs the expected version already.
void run_job(station_job *job, const station_config *config)
{
    station_record &record = job->record;
    record.location = job->listing.who.location;
    record.serial = job->listing.who.serial;
    record.image_sha256 = config->image->sha256;
    upgrade_device(job, *config);
    record.time = history_time_now();
    job->owner->tell(job->key, true);
}

// The history's row of a station record: a skipped device runs the expected version already.
history_row history_row_of(const station_record &record, const station_config &config)
{
    history_row row;
    row.location = record.location;
    row.serial = record.serial;
    row.image_path = config.image->path;
    row.image_sha256 = config.image->sha256;
    row.image_size = int64_t(config.image->size);
    row.version_before = record.version_before;
    row.version_after = record.version_after;
    row.outcome = record.outcome == STATION_SKIPPED ? "current" : station_outcome_name(record.outcome);
    row.error = record.error;
    row.reason = record.reason;
    row.stage = upgrade_stage_name(record.stage);
    row.left_in = upgrade_left_in_name(record.left_in);
    row.seconds = record.seconds;
    history_set_flash(&row, record.flash);
    return row;
}

std::string outcome_words(const station_record &record)
{
    std::string words = station_outcome_name(record.outcome);
    if (record.outcome == STATION_UPGRADED || record.reason.empty())
        return words + (record.version_after.empty() ? "" : " " + record.version_after);
    return words + ": " + record.reason;
}

void station::tell(const std::string &key, bool finished)
{
    {
        pell_lock lock(news_mutex_);
        news_.push_back(job_news{key, finished});
    }
    wake_.poke();
}

bool station::wanted(const dev_listing &listing) const
{
    if (!config_.ports.empty() &&
        std::find(config_.ports.begin(), config_.ports.end(), listing.who.location) ==
            config_.ports.end())
        return false;
    return starts_with(listing.who.serial, config_.serial_prefix);
}

int station::running() const
{
    int count = 0;
    for (const auto &entry : ports_)
        count += entry.second.state == PORT_RUNNING ? 1 : 0;
    return count;
}

station_totals station::totals_now() const
{
    station_totals totals = totals_;
    totals.in_progress = running();
    totals.seconds = double(clock_now_us() - started_us_) / 1e6;
    return totals;
}

void station::refresh()
{
    std::vector<const station_port *> shown;
    for (auto &entry : ports_) {
        if (entry.second.job) {
            entry.second.shown.stage = upgrade_stage(entry.second.job->stage.load());
            entry.second.shown.percent = entry.second.job->percent.load();
        }
        if (entry.second.state != PORT_IDLE || !entry.second.shown.outcome.empty())
            shown.push_back(&entry.second.shown);
    }
    view_->on_refresh(shown, totals_now());
}

// Sleeps until a hot-plug event, a stop or a job's news, or a redraw is due.
void station::wait_for_news(int stop_fd, int monitor_fd)
{
    struct pollfd fds[3] = {{monitor_fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stopping_ ? 2 : 3;
    if (clock_poll(fds, count, wait_ms()) < 0 && errno != EINTR)
        return;
    if (!stopping_ && (fds[2].revents & POLLIN)) {
        wake_pipe::drain_fd(stop_fd);
        stop_taking();
    }
}

// How long the loop may sleep without news: redraws while jobs run, log retries while held back.
int station::wait_ms() const
{
    int timeout = running() > 0 && view_->wants_ticks() ? tick_ms : -1;
    if (!held_back_.empty())
        timeout = timeout < 0 ? log_retry_ms : std::min(timeout, log_retry_ms);
    if (relist_at_us_ != never_us) {
        const int64_t until_us = relist_at_us_ - clock_now_us();
        const int relist = int(std::max<int64_t>(0, (until_us + 999) / 1000));
        timeout = timeout < 0 ? relist : std::min(timeout, relist);
    }
    return timeout;
}

void station::stop_taking()
{
    stopping_ = true;
    view_->on_stopping(running());
    for (const std::string &key : queue_)
        record_unserved(key, STATION_NOT_SERVED, "the station stopped before its turn");
    queue_.clear();
}

// A device that waited for a job and got none is named: a record, a line, a count.
void station::record_unserved(const std::string &key, station_outcome outcome,
                              const char *reason)
{
    port_entry &port = ports_[key];
    station_record record;
    record.time = history_time_now();
    record.location = key;
    record.serial = port.listing.who.serial;
    record.image_sha256 = config_.image->sha256;
    record.outcome = outcome;
    record.reason = reason;
    port.state = PORT_IDLE;
    port.shown = station_port{};
    port.shown.location = key;
    port.shown.serial = record.serial;
    port.shown.outcome = outcome_words(record);
    totals_.not_served += outcome == STATION_NOT_SERVED ? 1 : 0;
    totals_.unplugged += outcome == STATION_UNPLUGGED ? 1 : 0;
    port.history_id = -1; // no job of its own: its row is written whole
    keep(record, &port);
}

// Reads every waiting event; true when any came.
bool station::take_events(hotplug_monitor *monitor)
{
    bool any = false;
    hotplug_event event;
    while (hotplug_read(monitor, &event) == 1) {
        any = true;
        const auto found = ports_.find(event.location);
        if (found == ports_.end())
            continue;
        // Marked even when it is back by the next listing: it may have been plugged in again.
        if (!event.added) {
            found->second.left = true;
            found->second.departing_until_us = clock_now_us() + departure_ms * 1000;
        } else {
            found->second.departing_until_us = 0;
        }
    }
    return any;
}

// Hands the jobs' news to the view, and ends finished jobs; true when any finished.
bool station::take_news()
{
    wake_.drain();
    std::vector<job_news> news;
    {
        pell_lock lock(news_mutex_);
        news.swap(news_);
    }
    bool any_finished = false;
    for (const job_news &item : news) {
        port_entry &port = ports_[item.key];
        if (port.state != PORT_RUNNING || !port.job)
            continue;
        if (item.finished) {
            finish(port);
            any_finished = true;
            continue;
        }
        const upgrade_stage now = upgrade_stage(port.job->stage.load());
        if (now != port.told_stage) {
            port.shown.stage = now;
            port.told_stage = now;
            view_->on_stage(port.shown);
        }
    }
    return any_finished;
}

// The device at `location` is on the bus with `serial`.
bool still_listed(const std::string &location, const std::string &serial)
{
    std::vector<bus_device> listed;
    if (!list_bus(&listed))
        return true;
    return std::any_of(listed.begin(), listed.end(), [&](const bus_device &device) {
        return location == device.listing.who.location && serial == device.listing.who.serial;
    });
}

// A job that failed before it opened its device, whose device left meanwhile, did nothing to
// it: the device was unplugged, not failed. Its departure may not have been heard of yet, and
// a flapping device may be back already: a node not found at the open had left.
bool left_unopened(const station_job &job, bool left, const station_record &record)
{
    if (record.outcome != STATION_FAILED || job.opened)
        return false;
    return left || job.open_failure == DEV_ERR_NOT_FOUND ||
           !still_listed(record.location, record.serial);
}

void station::finish(port_entry &port)
{
    port.job->thread.join();
    station_record record = port.job->record;
    if (left_unopened(*port.job, port.left, record)) {
        record.outcome = STATION_UNPLUGGED;
        record.reason = left_before_start;
    }
    port.history_id = port.job->history_id;
    port.job.reset();
    settle(port, record);
    port.shown.running = false;
    port.shown.stage = record.stage;
    port.shown.outcome = outcome_words(record);
    totals_.upgraded += record.outcome == STATION_UPGRADED ? 1 : 0;
    totals_.failed += record.outcome == STATION_FAILED ? 1 : 0;
    totals_.skipped += record.outcome == STATION_SKIPPED ? 1 : 0;
    totals_.unplugged += record.outcome == STATION_UNPLUGGED ? 1 : 0;
    keep(record, &port);
}

// A served device's port stays taken while it is there or may come back as the same plug-in; an
// unplugged one's is free at once, so that the device is served when it is plugged in again.
// Only a device still there when its job ended can reset itself after it: one that was gone
// already (pulled mid-write) and comes back was plugged in again.
void station::settle(port_entry &port, const station_record &record)
{
    const bool unplugged = record.outcome == STATION_UNPLUGGED;
    // Whether it is there now, not what the events said during the job: it leaves at every
    // reboot, and it may have been pulled after its job ended but before the job was seen end.
    const bool going = clock_now_us() < port.departing_until_us;
    const bool present = !unplugged && !going && still_listed(record.location, record.serial);
    port.state = unplugged ? PORT_IDLE : PORT_SERVED;
    port.settles = present;
    port.ended_us = clock_now_us();
    port.served_serial = port.listing.who.serial;
    port.left = !present;
}

// The record goes to the log before the view shows the device as done; one the log refuses is
// held back, after any held back already, so the log keeps the order of the ends.
void station::keep(const station_record &record, port_entry *port)
{
    std::string reason;
    const bool logged =
        !config_.log || (held_back_.empty() && config_.log->append(record, &reason));
    if (!logged) {
        port->shown.outcome += " (not in the log yet)";
        if (held_back_.empty())
            view_->on_log_error(reason);
        held_back_.push_back(record);
        totals_.log_refused = true;
        next_log_try_us_ = clock_now_us() + log_retry_ms * 1000;
    }
    keep_in_history(record, port->history_id);
    view_->on_finished(port->shown, record);
}

// Offers the held-back records to the log again, oldest first, once the retry is due.
void station::retry_log()
{
    if (held_back_.empty() || clock_now_us() < next_log_try_us_)
        return;
    std::string reason;
    while (!held_back_.empty() && config_.log->append(held_back_.front(), &reason))
        held_back_.pop_front();
    next_log_try_us_ = clock_now_us() + log_retry_ms * 1000;
    if (held_back_.empty())
        view_->on_log_back();
}

// A last try at the end; what the log still refuses is named as lost.
void station::flush_log_at_end()
{
    next_log_try_us_ = clock_now_us();
    retry_log();
    if (!held_back_.empty())
        view_->on_log_error(std::to_string(held_back_.size()) +
                            " record(s) could not be written and are lost");
}

// The devices on the bus by location. Without a location, plug-ins cannot be told apart (and a
// listing taken while a device leaves may miss its location): such a device is not served.
std::map<std::string, dev_listing> listed_by_location(const std::vector<bus_device> &listed)
{
    std::map<std::string, dev_listing> present;
    for (const bus_device &device : listed)
        if (device.listing.who.location[0])
            present.emplace(device.listing.who.location, device.listing);
    return present;
}

// On the station's own thread: the one writer of its rows.
void station::keep_in_history(const station_record &record, int64_t id)
{
    if (!config_.history)
        return;
    config_.history->complete(id, history_row_of(record, config_));
    const std::string fault = config_.history->take_fault();
    if (!fault.empty())
        view_->on_history_error(fault);
}

// Ports whose device is no longer listed are marked; a queued one left before its job.
void station::free_departed(const std::map<std::string, dev_listing> &present)
{
    for (auto &[location, port] : ports_) {
        if (present.count(location) != 0)
            continue;
        port.left = true;
        port.departing_until_us = 0;
        if (port.state == PORT_QUEUED) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), location));
            record_unserved(location, STATION_UNPLUGGED, left_before_start);
        }
    }
}

// A served device that is still there, or that came back with the same serial within the
// settle span after its job ended.
bool station::same_plug_in(const port_entry &port, const dev_listing &listing) const
{
    if (!port.left)
        return true;
    const double since_s = double(clock_now_us() - port.ended_us) / 1e6;
    return port.settles && port.served_serial == listing.who.serial &&
           since_s < config_.settle_seconds;
}

// Wanted devices at free ports wait for a job.
void station::queue_arrivals(const std::map<std::string, dev_listing> &present)
{
    const int64_t now_us = clock_now_us();
    for (const auto &[location, listing] : present) {
        if (!wanted(listing))
            continue;
        port_entry &port = ports_[location];
        if (now_us < port.departing_until_us) {
            // Going, not back: looked at again once the kernel has surely taken it away.
            relist_at_us_ = std::min(relist_at_us_, port.departing_until_us);
            continue;
        }
        if (port.state == PORT_SERVED && same_plug_in(port, listing)) {
            port.left = false;
            continue;
        }
        if (port.state == PORT_QUEUED || port.state == PORT_RUNNING)
            continue;
        port.state = PORT_QUEUED;
        port.left = false;
        port.listing = listing;
        queue_.push_back(location);
    }
}

// Brings every port in line with the bus.
void station::reconcile()
{
    relist_at_us_ = never_us;
    std::vector<bus_device> listed;
    if (!list_bus(&listed))
        return;
    const std::map<std::string, dev_listing> present = listed_by_location(listed);
    free_departed(present);
    if (!stopping_)
        queue_arrivals(present);
}

bool station::relist_due() const
{
    return clock_now_us() >= relist_at_us_;
}

void station::start(port_entry &port, const std::string &key)
{
    port.state = PORT_RUNNING;
    port.left = false;
    port.told_stage = -1;
    port.shown = station_port{};
    port.shown.location = key;
    port.shown.serial = port.listing.who.serial;
    port.shown.running = true;
    port.job = std::make_unique<station_job>();
    station_job &job = *port.job;
    job.owner = this;
    job.key = key;
    job.listing = port.listing;
    view_->on_started(port.shown);
    job.record.location = job.listing.who.location;
    job.record.serial = job.listing.who.serial;
    if (config_.history)
        job.history_id = config_.history->begin(history_row_of(job.record, config_));
    // On the station's clock: a test's virtual clock runs the jobs too.
    job.thread = clock_thread([&job, this] { run_job(&job, &config_); });
}

void station::start_queued()
{
    // A log that refuses records holds the line: no device is served without its record.
    while (held_back_.empty() && !queue_.empty() && running() < std::max(1, config_.jobs)) {
        const std::string key = queue_.front();
        queue_.pop_front();
        start(ports_[key], key);
    }
}

void station::join_all()
{
    for (auto &entry : ports_)
        if (entry.second.job && entry.second.job->thread.joinable())
            entry.second.job->thread.join();
}

bool station::run(int stop_fd, station_totals *totals, std::string *reason)
{
    // Watching starts before the first listing, so that no arrival falls between the two.
    hotplug_owner monitor(hotplug_open());
    if (!monitor || !wake_.ok()) {
        *reason = "the station cannot watch the bus for devices that come and go";
        return false;
    }
    reconcile();
    start_queued();
    refresh();
    while (!stopping_ || running() > 0) {
        wait_for_news(stop_fd, hotplug_fd(monitor.get()));
        const bool changed = take_events(monitor.get());
        const bool finished = take_news();
        if (changed || finished || relist_due())
            reconcile();
        retry_log();
        start_queued();
        refresh();
    }
    flush_log_at_end();
    *totals = totals_now();
    return true;
}

} // namespace

double station_per_hour(const station_totals &totals)
{
    const int finished = totals.upgraded + totals.failed + totals.skipped;
    return totals.seconds > 0 ? finished * 3600.0 / totals.seconds : 0;
}

bool station_run(const station_config &config, station_view *view, int stop_fd,
                 station_totals *totals, std::string *reason)
{
    station running_station(config, view);
    return running_station.run(stop_fd, totals, reason);
}
