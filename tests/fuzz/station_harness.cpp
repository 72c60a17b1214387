// The scripted station run and its checks.
//
// Input format: a first byte of settings, then steps, each an operation byte and, for most, an
// argument byte (an argument cut short by the end of the input reads 0). Steps happen one after
// another on the virtual clock; only the waits move the script's time on.
//   settings        bits 0-1: jobs at once, 1 to 4; bit 2: --expect-version 2.0.0;
//                   bits 3-4: the settle span, 3 s, 1 s, 0.25 s or 6 s
//   operation byte  bits 0-3: what (below, modulo 9); bits 4-7: the port (modulo 3)
//   0 wait a        (a + 1) x 10 ms
//   1 long wait a   (a + 1) x 250 ms
//   2 plug a        a new device at the port (the one there is pulled first): bits 0-1 its
//                   serial, bit 2 in its bootloader, bit 3 runs 2.0.0 already, bit 4 silent,
//                   bits 5-7 a fault: 1 pulled at its second flash write, 2 refuses the verify,
//                   3 never back from a reboot, 4 reboots in 4 s, 5 gone on the reset request
//   3 unplug        the device at the port is pulled
//   4 self-reset a  the device at the port leaves and is back (a % 64 + 1) x 10 ms later
//   5 flap a        the device at the port leaves and is back (a % 8 + 1) times, 1 ms each way
//   6 lock a        another program holds the port's lock for (a + 1) x 50 ms
//   7 log fails a   the log refuses every write for (a + 1) x 100 ms (255: to the end)
//   8 stop          the station is stopped now (else 0.5 ms after the last step)
//
// The plug-ins the station must tell apart follow its rules: a device that comes back at its
// port with its serial while its job runs, or within the settle span after a job that ended
// with it there, is that job's plug-in; any other arrival is a new one, and so is a device back
// after a job that recorded it unplugged.
#include "station_harness.h"

#include "common/virtual_clock.h"

#include "device/device_lock.h"
#include "sim/pellsim.h"
#include "station.h"
#include "station_cli.h"
#include "support/console.h"
#include "support/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace station_fuzz
{

namespace
{

using test_clocks::LockstepClock;
using pellsim::Device;
using pellsim::Mode;
using pellsim::RequestKind;

constexpr int kPorts = 3;
const char *const kLocations[kPorts] = {"1-1", "1-2", "1-3"};
constexpr int64_t kMs = 1000;
constexpr double kSettleSpans[] = {3.0, 1.0, 0.25, 6.0};
// Within this of the settle span's end, an arrival may be read either way: the station looks
// a few clock readings after the model does.
constexpr int64_t kSettleSlackUs = 20 * kMs;
constexpr int64_t kStopAfterUs = 500;        // after the last step: never at a step's own time
constexpr int64_t kLongestScriptUs = 600LL * 1000 * kMs; // the rest of a longer input is dropped
const char *const kExpected = "2.0.0";

enum Op { OP_WAIT, OP_LONG_WAIT, OP_PLUG, OP_UNPLUG, OP_SELF_RESET, OP_FLAP, OP_LOCK, OP_LOG_FAILS,
          OP_STOP, OP_COUNT };

enum Fault { FAULT_NONE, FAULT_PULLED_MID_WRITE, FAULT_REFUSES_VERIFY, FAULT_NEVER_BACK,
             FAULT_SLOW_REBOOT, FAULT_GONE_ON_RESET };

struct Step {
    int64_t at_us; // since the station started
    Op op;
    int port;
    int arg;
};

struct Script {
    int jobs = 1;
    bool expect = false;
    double settle = 3;
    std::vector<Step> steps;
    int64_t stop_us = kStopAfterUs;
};

struct Cursor {
    const uint8_t *at;
    const uint8_t *end;

    bool done() const { return at == end; }
    uint8_t byte() { return done() ? 0 : *at++; }
};

Script decode(const uint8_t *data, size_t size)
{
    Cursor in{data, data + size};
    Script script;
    const uint8_t settings = in.byte();
    script.jobs = 1 + (settings & 3);
    script.expect = (settings & 4) != 0;
    script.settle = kSettleSpans[(settings >> 3) & 3];
    int64_t t = 0;
    while (!in.done() && t < kLongestScriptUs) {
        const uint8_t code = in.byte();
        const Op op = Op((code & 0x0F) % OP_COUNT);
        const int port = (code >> 4) % kPorts;
        if (op == OP_STOP)
            break;
        const int arg = op == OP_UNPLUG ? 0 : in.byte();
        if (op == OP_WAIT)
            t += (arg + 1) * 10 * kMs;
        else if (op == OP_LONG_WAIT)
            t += (arg + 1) * 250 * kMs;
        else
            script.steps.push_back(Step{t, op, port, arg});
        if (op == OP_FLAP)
            t += 2 * (arg % 8 + 1) * kMs;
    }
    script.stop_us = t + kStopAfterUs;
    return script;
}

// What every run shares: a quiet console, the image, a lock folder and a log file of its own.
struct Fixture {
    FILE *quiet = nullptr;
    image_info image;
    std::string folder;
    std::string log_path;

    Fixture()
    {
        set_loglevel(0);
        quiet = std::fopen("/dev/null", "w");
        image.bytes.assign(4 * 128, 0x5A); // four of the simulated device's pages
        const char marker[] = "PELLX2-VERSION=2.0.0";
        std::copy(marker, marker + sizeof marker, image.bytes.begin() + 16);
        image.size = image.bytes.size();
        image.path = "fuzz.bin";
        image.sha256 = "sha-of-fuzz-image";
        const bool shm = access("/dev/shm", W_OK) == 0; // a log's fsync costs nothing there
        std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/pell_station_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        log_path = folder + "/station.log";
        setenv("PELL_X2_LOCK_DIR", folder.c_str(), 1);
    }
    ~Fixture()
    {
        std::remove(log_path.c_str());
        rmdir(folder.c_str());
        if (quiet)
            std::fclose(quiet);
    }
};

Fixture &fixture()
{
    static Fixture shared;
    return shared;
}

// The descriptor this process has open on the file at `path`; -1 when none.
int descriptor_of(const std::string &path)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return -1;
    int found = -1;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && found < 0) {
        const dirent *entry = readdir(dir);
        if (!entry)
            break;
        const int fd = std::atoi(entry->d_name);
        struct stat open_file;
        if (fd > 2 && fd != dirfd(dir) && fstat(fd, &open_file) == 0 &&
            open_file.st_dev == file.st_dev && open_file.st_ino == file.st_ino)
            found = fd;
    }
    if (dir)
        closedir(dir);
    return found;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::string serial_name(int port, int which)
{
    return "P" + std::to_string(port + 1) + "-" + std::to_string(which);
}

// One plug-in as the station's rules tell them apart.
struct PlugIn {
    int jobs = 0;
    int records = 0;
    std::string serial;
    int may_be = -1; // arrived at the settle span's very end: may be this earlier plug-in
};

struct Port {
    Device *device = nullptr;
    bool present = false;
    std::string serial; // of the device there now, or last
    std::vector<int> plug_ins; // in the order they arrived
    bool running = false;      // a job runs
    int job_plug_in = -1;
    std::string job_serial;
    bool settles = false; // its last job ended with its device there
    int settled_plug_in = -1;
    int64_t ended_us = 0;
    size_t requests_seen = 0;   // the device's requests when its last job ended
    std::string segment_serial; // the device's serial since the last plug or job start
    size_t segment_start = 0;
    bool flapped = false;       // left in a flap, to be back
    dev_lock *other_lock = nullptr; // another program's hold
    size_t requests_at_lock = 0;

    int current() const { return plug_ins.empty() ? -1 : plug_ins.back(); }
};

class StationRun final : public station_view
{
  public:
    explicit StationRun(const Script &script) : script_(script), shared_(fixture()) {}
    ~StationRun() override
    {
        for (int fd : {stop_[0], stop_[1], full_, saved_log_})
            if (fd >= 0)
                close(fd);
    }
    StationRun(const StationRun &) = delete;
    StationRun &operator=(const StationRun &) = delete;

    Outcome go();

    // ---- the view ----
    void on_started(const station_port &shown) override;
    void on_stage(const station_port &) override {}
    void on_finished(const station_port &shown, const station_record &record) override;
    void on_log_error(const std::string &reason) override;
    void on_stopping(int) override {}
    void on_refresh(const std::vector<const station_port *> &, const station_totals &) override {}
    bool wants_ticks() const override { return false; }

  private:
    void violate(const std::string &what)
    {
        if (outcome_.violation.empty())
            outcome_.violation = what;
    }
    int port_of(const std::string &location) const;
    size_t requests(const Port &port) const { return port.device->requests().size(); }
    bool set_up();
    void schedule(LockstepClock &clock, int64_t start_us);
    // The bus's news, with the bus locked: the model only.
    void on_presence(const std::string &location, const std::string &serial, bool on_bus);
    void arrive(Port &port, const std::string &serial);
    int new_plug_in(Port &port, const std::string &serial, int may_be = -1);
    // The script's steps.
    void plug(int index, int arg);
    void pull(int index);
    void come_back(int index, const std::string &serial);
    void take_lock(int index);
    void give_lock_back(int index);
    void log_fails(bool fails);
    void stop();
    void close_segment(Port &port);
    int plug_in_of_job(Port &port, const std::string &serial);
    void job_ended(Port &port, const station_record &record);
    void other_record(Port &port, const station_record &record);
    void check_end(bool ran, const station_totals &totals);
    void check_totals(const station_totals &totals);
    void check_log();

    const Script &script_;
    Fixture &shared_;
    LockstepClock *clock_ = nullptr;
    Port ports_[kPorts];
    std::vector<PlugIn> plug_ins_;
    std::vector<station_record> records_;
    station_log log_;
    int stop_[2] = {-1, -1};
    int log_fd_ = -1;    // the station log's own descriptor
    int saved_log_ = -1; // a copy of it, to put back when the log takes records again
    int full_ = -1;      // /dev/full: every write fails as on a full disk
    int log_failing_ = 0;
    bool log_refused_ = false;
    size_t lost_ = 0; // records the station said it lost at its end
    bool stopped_ = false;
    std::set<int> not_served_due_; // ports whose device waits for a job at the stop
    std::set<int> either_way_;     // ports where the stop may or may not find a device waiting
    Outcome outcome_;
};

int StationRun::port_of(const std::string &location) const
{
    for (int i = 0; i < kPorts; ++i)
        if (location == kLocations[i])
            return i;
    return -1;
}

// Three empty ports, a fresh log, the stop's pipe.
bool StationRun::set_up()
{
    pellsim::reset();
    ports_[0].device = &pellsim::first_device();
    for (int i = 1; i < kPorts; ++i)
        ports_[i].device = &pellsim::add_device(kLocations[i], "");
    for (Port &port : ports_)
        port.device->unplug();
    std::remove(shared_.log_path.c_str());
    std::string reason;
    if (!log_.open(shared_.log_path, &reason) || pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    log_fd_ = descriptor_of(shared_.log_path);
    saved_log_ = log_fd_ >= 0 ? fcntl(log_fd_, F_DUPFD_CLOEXEC, 3) : -1;
    full_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
    return log_fd_ >= 0 && saved_log_ >= 0 && full_ >= 0;
}

void StationRun::schedule(LockstepClock &clock, int64_t start_us)
{
    for (const Step &step : script_.steps) {
        const int64_t at = start_us + step.at_us;
        const int p = step.port;
        switch (step.op) {
        case OP_PLUG:
            clock.at_us(at, [this, p, arg = step.arg] { plug(p, arg); });
            break;
        case OP_UNPLUG:
            clock.at_us(at, [this, p] { pull(p); });
            break;
        case OP_SELF_RESET:
            clock.at_us(at, [this, p, &clock, arg = step.arg] {
                if (!ports_[p].device->attached())
                    return;
                const std::string serial = ports_[p].device->serial();
                pull(p);
                clock.at_us(clock.now_us() + (arg % 64 + 1) * 10 * kMs,
                            [this, p, serial] { come_back(p, serial); });
            });
            break;
        case OP_FLAP:
            for (int k = 0; k < step.arg % 8 + 1; ++k) {
                clock.at_us(at + 2 * k * kMs, [this, p] {
                    if (!ports_[p].device->attached())
                        return;
                    ports_[p].flapped = true;
                    pull(p);
                });
                clock.at_us(at + (2 * k + 1) * kMs, [this, p] {
                    if (ports_[p].flapped)
                        come_back(p, ports_[p].device->serial());
                });
            }
            break;
        case OP_LOCK:
            clock.at_us(at, [this, p] { take_lock(p); });
            clock.at_us(at + (step.arg + 1) * 50 * kMs, [this, p] { give_lock_back(p); });
            break;
        case OP_LOG_FAILS:
            clock.at_us(at, [this] { log_fails(true); });
            if (step.arg != 255)
                clock.at_us(at + (step.arg + 1) * 100 * kMs, [this] { log_fails(false); });
            break;
        default:
            break;
        }
    }
    clock.at_us(start_us + script_.stop_us, [this] { stop(); });
}

// ---- the bus as the station must see it ----

void StationRun::on_presence(const std::string &location, const std::string &serial, bool on_bus)
{
    const int index = port_of(location);
    if (index < 0)
        return;
    Port &port = ports_[index];
    port.present = on_bus;
    if (on_bus)
        arrive(port, serial);
}

int StationRun::new_plug_in(Port &port, const std::string &serial, int may_be)
{
    plug_ins_.push_back(PlugIn{});
    plug_ins_.back().serial = serial;
    plug_ins_.back().may_be = may_be;
    port.plug_ins.push_back(int(plug_ins_.size() - 1));
    port.settles = false; // another plug-in came between
    return port.current();
}

void StationRun::arrive(Port &port, const std::string &serial)
{
    port.serial = serial;
    if (port.running && serial == port.job_serial) {
        // Back during its job (its own reboot, or pulled and plugged in again): the job's.
        if (port.current() != port.job_plug_in)
            port.plug_ins.push_back(port.job_plug_in);
        return;
    }
    const bool settling = !port.running && port.settles &&
                          port.current() == port.settled_plug_in &&
                          serial == plug_ins_[size_t(port.settled_plug_in)].serial;
    if (!settling) {
        new_plug_in(port, serial);
        return;
    }
    const int64_t since = clock_->now_us() - port.ended_us;
    const int64_t span = int64_t(script_.settle * 1e6);
    if (since < span - kSettleSlackUs)
        return; // the same plug-in as its job's
    const int settled = port.settled_plug_in;
    new_plug_in(port, serial, since < span + kSettleSlackUs ? settled : -1);
}

// ---- the script's steps ----

void StationRun::plug(int index, int arg)
{
    Port &port = ports_[index];
    Device &device = *port.device;
    close_segment(port);
    if (device.attached())
        device.unplug();
    port.flapped = false;
    const int fault = arg >> 5;
    device.set_serial(serial_name(index, arg & 3));
    device.set_app_version((arg & 8) ? kExpected : "1.0.0");
    device.set_silent((arg & 16) != 0);
    device.set_never_return(fault == FAULT_NEVER_BACK);
    device.set_reboot_delay_ms(fault == FAULT_SLOW_REBOOT ? 4000 : 300);
    if (fault == FAULT_PULLED_MID_WRITE)
        device.inject(pellsim::Fault::Disconnect, RequestKind::FlashWrite, 2);
    if (fault == FAULT_REFUSES_VERIFY)
        device.inject(pellsim::Fault::NegativeStatus, RequestKind::Verify);
    if (fault == FAULT_GONE_ON_RESET)
        device.inject(pellsim::Fault::Disconnect, RequestKind::Reset);
    port.segment_serial = device.serial();
    port.segment_start = requests(port);
    device.plug((arg & 4) ? Mode::Bootloader : Mode::Application);
}

void StationRun::pull(int index)
{
    if (ports_[index].device->attached())
        ports_[index].device->unplug();
}

// The device that left is back as it was, unless another took its place meanwhile.
void StationRun::come_back(int index, const std::string &serial)
{
    Port &port = ports_[index];
    port.flapped = false;
    if (port.device->attached() || port.device->serial() != serial)
        return;
    port.device->plug(port.device->mode());
}

void StationRun::take_lock(int index)
{
    Port &port = ports_[index];
    if (port.other_lock)
        return;
    port.other_lock = dev_lock_acquire(kLocations[index], nullptr);
    port.requests_at_lock = requests(port);
}

void StationRun::give_lock_back(int index)
{
    Port &port = ports_[index];
    if (!port.other_lock)
        return;
    if (requests(port) != port.requests_at_lock)
        violate(std::string("a request reached ") + kLocations[index] +
                " while another program held its lock");
    dev_lock_release(port.other_lock);
    port.other_lock = nullptr;
}

void StationRun::log_fails(bool fails)
{
    log_failing_ += fails ? 1 : -1;
    if (log_failing_ == (fails ? 1 : 0))
        dup2(fails ? full_ : saved_log_, log_fd_);
}

// The stop; a device that waits for a job then is to be named "not served".
void StationRun::stop()
{
    const char byte = 1;
    if (write(stop_[1], &byte, 1) != 1)
        violate("the stop could not be sent");
    stopped_ = true;
    for (int i = 0; i < kPorts; ++i) {
        const Port &port = ports_[i];
        if (port.running || !port.present || port.current() < 0)
            continue;
        const PlugIn &plug_in = plug_ins_[size_t(port.current())];
        if (plug_in.may_be >= 0)
            either_way_.insert(i);
        else if (plug_in.jobs == 0 && plug_in.records == 0)
            not_served_due_.insert(i);
    }
}

// The requests since the segment began reached a device other than its port's job's.
void StationRun::close_segment(Port &port)
{
    if (port.running && port.segment_serial != port.job_serial &&
        requests(port) != port.segment_start)
        violate("a job for " + port.job_serial + " sent requests to " + port.segment_serial);
}

// ---- what the station did ----

// The plug-in a job started for `serial` serves: the latest of that serial at the port (a device
// swapped for another while it waited leaves its plug-in behind).
int StationRun::plug_in_of_job(Port &port, const std::string &serial)
{
    for (size_t i = port.plug_ins.size(); i-- > 0;)
        if (plug_ins_[size_t(port.plug_ins[i])].serial == serial)
            return port.plug_ins[i];
    return -1;
}

void StationRun::on_started(const station_port &shown)
{
    ++outcome_.jobs;
    const int index = port_of(shown.location);
    if (index < 0)
        return violate("a job started at " + shown.location + ", no port of the bus");
    Port &port = ports_[index];
    if (stopped_)
        violate("a job started at " + shown.location + " after the stop");
    if (port.running)
        violate("a second job at " + shown.location + " while one runs");
    if (requests(port) != port.requests_seen)
        violate(std::string("a request reached ") + kLocations[index] + " outside any job");
    const int served = plug_in_of_job(port, shown.serial);
    if (served < 0)
        return violate("a job started for " + shown.serial + ", never plugged in at " +
                       shown.location);
    PlugIn &plug_in = plug_ins_[size_t(served)];
    if (++plug_in.jobs > 1 || plug_in.records > 0)
        violate(shown.serial + " at " + shown.location + " served twice in one plug-in");
    port.running = true;
    port.job_plug_in = served;
    port.job_serial = shown.serial;
    port.segment_serial = port.device->serial();
    port.segment_start = requests(port);
}

void StationRun::job_ended(Port &port, const station_record &record)
{
    close_segment(port);
    port.running = false;
    port.requests_seen = requests(port);
    PlugIn &plug_in = plug_ins_[size_t(port.job_plug_in)];
    ++plug_in.records;
    if (record.serial != port.job_serial)
        violate("the record of the job for " + port.job_serial + " names " + record.serial);
    if (record.outcome == STATION_NOT_SERVED)
        violate("a job's record says not served");
    const bool there = port.present && port.serial == port.job_serial;
    port.settles = there && record.outcome != STATION_UNPLUGGED;
    port.settled_plug_in = port.job_plug_in;
    port.ended_us = clock_->now_us();
    // Recorded unplugged yet back already: what is there now is a new plug-in.
    if (there && record.outcome == STATION_UNPLUGGED)
        new_plug_in(port, port.serial);
}

// A record without a job: a device that left while it waited, or that waited at the stop.
void StationRun::other_record(Port &port, const station_record &record)
{
    if (record.outcome != STATION_UNPLUGGED && record.outcome != STATION_NOT_SERVED)
        return violate("a record of " + record.serial + " at " + record.location +
                       " without a job says " + station_outcome_name(record.outcome));
    if (record.outcome == STATION_NOT_SERVED && !stopped_)
        violate("a device recorded not served before the stop");
    if (record.outcome == STATION_UNPLUGGED && port.present)
        violate(record.serial + " recorded unplugged while a device is at " + record.location);
    const int which = plug_in_of_job(port, record.serial);
    if (which < 0)
        return violate("a record for " + record.serial + ", never plugged in at " +
                       record.location);
    PlugIn &plug_in = plug_ins_[size_t(which)];
    if (plug_in.jobs > 0 || plug_in.records++ > 0)
        violate("a second record for " + record.serial + " at " + record.location +
                " in one plug-in");
}

void StationRun::on_finished(const station_port &shown, const station_record &record)
{
    records_.push_back(record);
    const int index = port_of(record.location);
    if (index < 0 || record.location != shown.location)
        return violate("a record for " + record.location + ", no port of the bus");
    Port &port = ports_[index];
    if (port.running)
        job_ended(port, record);
    else
        other_record(port, record);
}

void StationRun::on_log_error(const std::string &reason)
{
    log_refused_ = true;
    const char *const lost = " record(s) could not be written and are lost";
    const size_t at = reason.find(lost);
    if (at != std::string::npos)
        lost_ = size_t(std::strtoul(reason.c_str(), nullptr, 10));
}

// ---- at the end ----

void StationRun::check_totals(const station_totals &totals)
{
    int counts[5] = {};
    for (const station_record &record : records_)
        ++counts[record.outcome];
    if (totals.upgraded != counts[STATION_UPGRADED] || totals.failed != counts[STATION_FAILED] ||
        totals.skipped != counts[STATION_SKIPPED] ||
        totals.unplugged != counts[STATION_UNPLUGGED] ||
        totals.not_served != counts[STATION_NOT_SERVED])
        violate("the totals do not match the records");
    if (totals.in_progress != 0)
        violate("jobs in progress at the end");
    if (totals.log_refused != log_refused_)
        violate("the totals and the view disagree on a refused log");
    const int status = station_exit_status(totals);
    const int due = counts[STATION_FAILED] > 0 ? 1 : log_refused_ ? 6 : 0;
    if (status != due)
        violate("exit status " + std::to_string(status) + ", the records call for " +
                std::to_string(due));
    outcome_.status = status;
    outcome_.upgraded = counts[STATION_UPGRADED];
}

// The log holds the records in order, whole, but those the station said it lost.
void StationRun::check_log()
{
    const std::vector<std::string> lines = lines_of(shared_.log_path);
    if (lost_ > records_.size() || lines.size() != records_.size() - lost_)
        return violate("the log holds " + std::to_string(lines.size()) + " lines for " +
                       std::to_string(records_.size()) + " records, " + std::to_string(lost_) +
                       " said lost");
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != station_record_json(records_[i]))
            return violate("log line " + std::to_string(i + 1) + " is not the record shown");
}

void StationRun::check_end(bool ran, const station_totals &totals)
{
    if (!ran)
        return violate("the station did not run");
    for (int i = 0; i < kPorts; ++i) {
        Port &port = ports_[i];
        give_lock_back(i);
        if (port.running)
            violate(std::string("a job at ") + kLocations[i] + " without a record");
        else if (requests(port) != port.requests_seen)
            violate(std::string("a request reached ") + kLocations[i] + " outside any job");
    }
    std::set<int> not_served;
    for (const station_record &record : records_)
        if (record.outcome == STATION_NOT_SERVED)
            not_served.insert(port_of(record.location));
    for (int i = 0; i < kPorts; ++i)
        if (!either_way_.count(i) && not_served.count(i) != not_served_due_.count(i))
            violate(std::string(not_served.count(i) ? "a device named not served at "
                                                    : "no not-served record for the device at ") +
                    kLocations[i]);
    check_totals(totals);
    check_log();
    if (pellsim::open_handles() != 0)
        violate(std::to_string(pellsim::open_handles()) + " handles left open");
    if (pellsim::enumerations_outstanding() != 0)
        violate("a device list was not freed");
}

Outcome StationRun::go()
{
    LockstepClock clock([](const std::string &why) {
        std::fprintf(stderr, "fuzz_station: %s\n", why.c_str());
    });
    clock_ = &clock;
    clock_scope on_clock(clock);
    if (!set_up()) {
        outcome_.violation = "the run could not be set up";
        return outcome_;
    }
    schedule(clock, clock.now_us());
    pellsim::set_presence_listener(
        [this](const std::string &location, const std::string &serial, bool on_bus) {
            on_presence(location, serial, on_bus);
        });
    station_config config;
    config.image = &shared_.image;
    config.jobs = script_.jobs;
    config.settle_seconds = script_.settle;
    config.expect_version = script_.expect ? kExpected : "";
    config.trace = shared_.quiet;
    config.log = &log_;
    station_totals totals;
    std::string reason;
    bool ran = false;
    {
        console_scope quiet(shared_.quiet);
        ran = station_run(config, this, stop_[0], &totals, &reason);
    }
    pellsim::set_presence_listener(nullptr);
    if (log_failing_ > 0)
        dup2(saved_log_, log_fd_);
    check_end(ran, totals);
    outcome_.records = records_.size();
    return outcome_;
}

} // namespace

Outcome run_station(const uint8_t *data, size_t size)
{
    const Script script = decode(data, size);
    StationRun run(script);
    return run.go();
}

} // namespace station_fuzz
