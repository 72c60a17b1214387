// The simulated device's end of the link: joining output reports into requests, timing the
// replies, injected faults, scripted reads, and the reboots that take the device off the bus.
#include "sim/device_model.h"
#include "sim/firmware.h"
#include "sim/input_reports.h"
#include "sim/script.h"
#include "sim/sim_cbor.h"

#include <algorithm>
#include <deque>

namespace pellsim
{

using detail::Decoded;
using detail::frame_ceil;
using detail::frame_reply;
using detail::QueuedReport;
using detail::raw_report;
using detail::Reply;
using detail::status_only;

namespace
{

using TimePoint = DeviceModel::TimePoint;

// Answers HID output reports as the device would, in time the caller passes in; nothing here runs
// by itself. accept_output() joins reports into a request, handle_request() has the firmware
// answer it and queues the framed reply with its due times, and take_input() hands out one report
// per read, through play() while a script is active. Reading the last report of a reset reply
// starts the reboot: the device leaves the bus until advance() or plug() attaches it again. All of
// it works on one State, whose `stay` number changes at each departure and arrival.
constexpr size_t kPayloadSize = 63;
constexpr uint8_t kReportId = 0x02;
constexpr size_t kMaxMessage = 4096; // the device's receive buffer; longer input is garbage
// One USB full-speed frame; at that setting each direction carries at most one report per frame
// here.
constexpr std::chrono::milliseconds kFrame(1);

struct FaultEntry {
    Fault fault;
    RequestKind kind;
    int remaining;
};

struct ReplyOverride {
    RequestKind kind;
    std::vector<uint8_t> cbor;
    int remaining; // 0: every matching request
};

bool kind_matches(RequestKind wanted, RequestKind kind)
{
    return wanted == RequestKind::Any || wanted == kind;
}

bool has(const std::vector<Fault> &faults, Fault fault)
{
    return std::find(faults.begin(), faults.end(), fault) != faults.end();
}

// A 300-byte array: status 0 and a byte string long enough to pass what any host accepts.
std::vector<uint8_t> over_long_reply()
{
    // 1 byte of array head, 1 for the status, 3 for the byte string's head and 295 of content make
    // the 300.
    cbor::Writer w;
    w.array(2).uint(0).bytes(std::vector<uint8_t>(295, 0xA5));
    return w.out();
}

} // namespace

struct DeviceModel::State {
    detail::Firmware firmware;

    // presence
    bool attached = true;
    Mode mode = Mode::Application;
    uint64_t stay = 1;
    TimePoint arrived_at;
    int stay_handles = 0; // host nodes open during this stay
    int reboot_delay_ms = 300;
    bool never_return = false;
    bool rebooting = false;
    TimePoint reboot_at;
    Mode reboot_target = Mode::Application;
    bool reset_pending = false; // an accepted reset waits for its reply to be read

    // link
    std::vector<uint8_t> assembly; // output reports joined so far
    bool assembling = false;
    uint8_t next_seq = 0;
    std::deque<QueuedReport> input;
    bool read_error_pending = false;
    detail::Script script; // while active, the host reads what it says, not `input`

    // faults and timing
    std::vector<FaultEntry> faults;
    std::vector<ReplyOverride> overrides;
    bool silent = false;
    int flood_on_open = 0;
    bool usb_full_speed = false;
    uint32_t page_write_us = 0;
    TimePoint out_free_at;
    TimePoint in_free_at;

    // observation
    std::vector<Request> requests;
    std::vector<std::vector<uint8_t>> written_reports;

    void reset_assembly()
    {
        assembly.clear();
        assembling = false;
        next_seq = 0;
    }

    // Drops what belongs to one stay: link state, handle count and a pending reset. Faults,
    // overrides and the script are kept, so they carry on after a reboot. The new stay number
    // makes host_closed() ignore handles opened before.
    void leave_bus()
    {
        attached = false;
        rebooting = false;
        ++stay;
        stay_handles = 0;
        input.clear();
        reset_assembly();
        read_error_pending = false;
        reset_pending = false;
    }

    void attach(Mode new_mode, TimePoint at)
    {
        attached = true;
        rebooting = false;
        mode = new_mode;
        ++stay;
        stay_handles = 0;
        arrived_at = at;
        firmware.started(new_mode);
    }

    void start_reboot(TimePoint now)
    {
        const Mode target = firmware.reboot_target(mode);
        leave_bus();
        // Set after leave_bus(), which clears it.
        rebooting = true;
        reboot_target = target;
        reboot_at = now + std::chrono::milliseconds(reboot_delay_ms);
    }

    // Counts the request against each matching fault and returns those that fire now. With
    // occurrence 2, the first match lowers `remaining` to 1; the second fires and removes the
    // entry. Write errors are counted in a call of their own, at a request's first report, the
    // others once the request is complete.
    std::vector<Fault> take_faults(RequestKind kind, bool write_faults)
    {
        std::vector<Fault> fired;
        for (auto it = faults.begin(); it != faults.end();) {
            if ((it->fault == Fault::WriteError) == write_faults && kind_matches(it->kind, kind) &&
                --it->remaining <= 0) {
                fired.push_back(it->fault);
                it = faults.erase(it);
            } else {
                ++it;
            }
        }
        return fired;
    }

    // Counts every matching entry, even after one was found, and the last that applies wins: a
    // one-time reply set after a permanent one replaces it for one request only. A counted entry
    // is erased on reaching 0, so a 0 in the list can only mean permanent.
    bool take_override(RequestKind kind, std::vector<uint8_t> &cbor)
    {
        bool found = false;
        for (auto it = overrides.begin(); it != overrides.end();) {
            if (!kind_matches(it->kind, kind)) {
                ++it;
            } else if (it->remaining == 0) {
                cbor = it->cbor;
                found = true;
                ++it;
            } else if (--it->remaining == 0) {
                cbor = it->cbor;
                found = true;
                it = overrides.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    // The answer to a request whose last report went over the bus at `request_end`.
    void schedule(std::vector<QueuedReport> &reports, TimePoint request_end, uint32_t pages_written)
    {
        if (!usb_full_speed) {
            for (auto &report : reports)
                report.available_at = request_end;
            return;
        }
        // A request that ends at 10 ms and wrote 2 pages of 1500 us each is answered at 14 ms at
        // the earliest: 10 + 1 + 3. The product is taken in 64 bits because 32 could overflow.
        TimePoint next = request_end + kFrame +
                         std::chrono::microseconds(uint64_t{pages_written} * page_write_us);
        for (auto &report : reports) {
            report.available_at = frame_ceil(std::max(next, in_free_at));
            in_free_at = report.available_at + kFrame;
            next = in_free_at;
        }
    }

    // The reply's reports, bent by the faults that hit this request.
    std::vector<QueuedReport> reply_reports(const Reply &reply, const std::vector<Fault> &fired)
    {
        // The first two faults replace the whole message, so they come before framing; the
        // over-long reply wins when both fired. The other two bend reports already framed.
        std::vector<uint8_t> cbor = reply.cbor;
        if (has(fired, Fault::NotArray))
            cbor = {0xA1, 0x66, 's', 't', 'a', 't', 'u', 's', 0x00};
        if (has(fired, Fault::OverLongReply))
            cbor = over_long_reply();
        std::vector<QueuedReport> reports = frame_reply(cbor);
        // 0x45 has the top bit clear, so it still marks a last report, but claims 69 bytes where
        // 63 fit.
        if (has(fired, Fault::BadLastLength))
            reports.back().bytes[1] = 0x45;
        if (has(fired, Fault::ShortRead)) {
            const uint8_t header = reports.front().bytes[1];
            const int claimed = (header & 0x80) ? static_cast<int>(kPayloadSize) : (header & 0x7F);
            // Id, header and payload take 2 + claimed bytes, so this is at least one short: a
            // 2-byte reply delivers 3 of its 4 bytes, and a full report is cut at 10.
            reports.front().delivered = std::min(10, 1 + claimed);
        }
        return reports;
    }

    // The firmware's answer is the one place replies come from. A script decides what the host
    // reads, not what the firmware answers: its Reply steps take these answers from the queue.
    void handle_request(const std::vector<uint8_t> &raw, bool malformed, TimePoint request_end)
    {
        const Decoded d = malformed ? Decoded{} : detail::decode_request(raw.data(), raw.size());
        requests.push_back(Request{mode, d.kind, raw, d.page, d.len});
        const std::vector<Fault> fired = take_faults(d.kind, false);
        std::vector<uint8_t> override_cbor;
        const bool overridden = take_override(d.kind, override_cbor);
        // Faults and overrides were counted above, so an unanswered request uses them up too. The
        // firmware does not see the request and keeps its state.
        if (silent || has(fired, Fault::NoReply))
            return;
        if (has(fired, Fault::Disconnect)) {
            leave_bus();
            return;
        }
        const bool refused = has(fired, Fault::NegativeStatus);
        // A refused request does not reach the firmware. An overridden one does: it takes effect
        // and only the reply bytes are exchanged, so `reboot` and `pages_written` still hold.
        Reply reply = refused ? Reply{status_only(-1)} : firmware.answer(mode, d, raw);
        if (overridden && !refused)
            reply.cbor = override_cbor;
        std::vector<QueuedReport> reports = reply_reports(reply, fired);
        if (has(fired, Fault::ReadError))
            read_error_pending = true;
        if (reply.reboot) {
            reports.back().reboot_after = true;
            reset_pending = true;
        }
        if (has(fired, Fault::AnsweredTwice)) {
            // Copied after the reboot flag is set, so the second answer keeps the flag while the
            // first loses it.
            std::vector<QueuedReport> again = reports;
            for (QueuedReport &report : reports)
                report.reboot_after = false; // the device reboots after its last word
            reports.insert(reports.end(), again.begin(), again.end());
        }
        schedule(reports, request_end, reply.pages_written);
        input.insert(input.end(), reports.begin(), reports.end());
    }

    // A report goes to the host; the last one of an accepted reset reply starts the reboot.
    Input deliver(const QueuedReport &report, TimePoint now)
    {
        if (script.active())
            script.delivered(report.bytes, report.delivered, requests.size());
        // `report` must be the caller's own copy, since start_reboot() empties the queue it came
        // from.
        if (report.reboot_after && reset_pending)
            start_reboot(now);
        Input in;
        in.status = Input::Ready;
        in.bytes = report.bytes;
        in.delivered = report.delivered;
        return in;
    }

    // One read of a scripted device: the script's next step, carried out. Queued answers wait
    // for a Reply step whatever their time: the script alone says when the host gets them.
    Input play(TimePoint now)
    {
        const ScriptStep step = script.next();
        const size_t before = requests.size();
        Input in;
        switch (step.kind) {
        case ScriptStep::Reply: {
            if (input.empty())
                break;
            const QueuedReport report = input.front();
            input.pop_front(); // before a reboot empties the queue
            return deliver(report, now);
        }
        case ScriptStep::Raw:
            return deliver(raw_report(step.report, step.delivered, now), now);
        case ScriptStep::Repeat: {
            QueuedReport again;
            if (!script.last(again.bytes, again.delivered))
                break;
            return deliver(again, now);
        }
        case ScriptStep::ReadError:
            in.status = Input::Error;
            break;
        case ScriptStep::Disconnect:
            leave_bus(); // the transport finds the handle dead
            break;
        case ScriptStep::Reenumerate:
            // Away and back within one read: the stay number rises by two, so the host's handle
            // belongs to an earlier stay.
            leave_bus();
            attach(step.mode, now);
            break;
        case ScriptStep::Timeout:
            break;
        }
        const bool nothing = step.kind == ScriptStep::Reply || step.kind == ScriptStep::Repeat;
        script.nothing(nothing ? ScriptStep::Timeout : step.kind, step.mode, before);
        return in;
    }
};

// A new model is on the bus at once, with stay 1, and tells the firmware the same as plug() does:
// started, then plugged.
DeviceModel::DeviceModel(Mode mode, TimePoint now) : s_(std::make_unique<State>())
{
    s_->mode = mode;
    s_->arrived_at = now;
    s_->firmware.started(mode);
    s_->firmware.plugged(mode);
}

// Defined here because unique_ptr needs the complete State to destroy it.
DeviceModel::~DeviceModel() = default;
DeviceModel::DeviceModel(DeviceModel &&) noexcept = default;
DeviceModel &DeviceModel::operator=(DeviceModel &&) noexcept = default;

// ---- presence ----

bool DeviceModel::attached() const
{
    return s_->attached;
}

Mode DeviceModel::mode() const
{
    return s_->mode;
}

uint64_t DeviceModel::stay() const
{
    return s_->stay;
}

DeviceModel::TimePoint DeviceModel::arrived_at() const
{
    return s_->arrived_at;
}

std::optional<DeviceModel::Return> DeviceModel::pending_return() const
{
    if (!s_->rebooting || s_->never_return)
        return std::nullopt;
    return Return{s_->reboot_at, s_->reboot_target};
}

bool DeviceModel::advance(TimePoint now)
{
    State &s = *s_;
    if (!s.rebooting || now < s.reboot_at)
        return false;
    s.rebooting = false;
    if (s.never_return)
        return false;
    // `mode` is still the one from before the reboot, since leaving the bus does not change it.
    if (s.mode == Mode::Bootloader && s.reboot_target == Mode::Application)
        s.firmware.run_written_image();
    // The due time, not `now`: a reboot due at 1300 ms and noticed at 1500 ms counts as arrived at
    // 1300.
    s.attach(s.reboot_target, s.reboot_at);
    return true;
}

void DeviceModel::plug(Mode mode, TimePoint now)
{
    // Taken off first, so that old handles and queued reports do not pass into the new stay. For a
    // device in the middle of a reboot, attach() cancels that reboot.
    if (s_->attached)
        s_->leave_bus();
    s_->attach(mode, now);
    s_->firmware.plugged(mode);
}

void DeviceModel::unplug()
{
    // Cancels a running reboot as well, so only plug() brings the device back.
    s_->leave_bus();
}

// ---- link ----

void DeviceModel::host_opened(TimePoint now)
{
    State &s = *s_;
    if (!s.attached)
        return;
    ++s.stay_handles;
    for (int i = 0; i < s.flood_on_open; ++i) {
        // A stale answer ([0]) left over from an earlier exchange.
        QueuedReport stale = frame_reply(status_only(0)).front();
        stale.available_at = now;
        s.input.push_back(stale);
    }
}

void DeviceModel::host_closed(uint64_t opened_in, TimePoint now)
{
    State &s = *s_;
    // A handle from an earlier stay was already dropped from the count by leave_bus().
    if (!s.attached || opened_in != s.stay)
        return;
    --s.stay_handles;
    // Closing a handle starts an accepted reset whose reply was not read to the end; otherwise the
    // device would go on waiting for that read.
    if (s.reset_pending) {
        s.start_reboot(now);
    } else if (s.stay_handles <= 0) {
        // Nobody listens any more: whatever was waiting is lost, as with a closed hidraw node.
        s.input.clear();
        s.read_error_pending = false;
    }
}

DeviceModel::TimePoint DeviceModel::output_slot(TimePoint now)
{
    State &s = *s_;
    if (!s.usb_full_speed)
        return now;
    // Reserves the slot as well: three reports written together go out 1 ms apart.
    const TimePoint at = std::max(frame_ceil(now), s.out_free_at);
    s.out_free_at = at + kFrame;
    return at;
}

bool DeviceModel::accept_output(const uint8_t *report, TimePoint at)
{
    State &s = *s_;
    if (!s.attached)
        return false;
    if (report[0] != kReportId) {
        // Not the device's output report: it is sent but the firmware ignores it.
        s.written_reports.emplace_back(report, report + kReportSize);
        return true;
    }
    const uint8_t header = report[1];
    const bool more = (header & 0x80) != 0;
    const size_t count = more ? kPayloadSize : std::min<size_t>(header, kPayloadSize);
    // A write error can strike only at a request's first report, so the kind is decoded from that
    // report alone. The write then fails before anything is recorded or joined.
    if (!s.assembling) {
        const Decoded d = detail::decode_request(report + 2, count);
        if (has(s.take_faults(d.kind, true), Fault::WriteError))
            return false;
    }
    s.written_reports.emplace_back(report, report + kReportSize);
    s.assembly.insert(s.assembly.end(), report + 2, report + 2 + count);
    if (more) {
        // The header's low 7 bits carry the sequence number. next_seq counts in 8 bits but is
        // compared in 7, so 127 is followed by 0.
        const bool in_sequence = (header & 0x7F) == (s.next_seq & 0x7F);
        ++s.next_seq;
        s.assembling = true;
        if (in_sequence && s.assembly.size() <= kMaxMessage)
            return true;
    }
    // `more` here means a report out of sequence or a message grown too long: the request ends at
    // once as malformed, and the next report starts a new one.
    const bool malformed = more || header == 0 || header > kPayloadSize;
    // Copied, because the reset clears `assembly` before the request is handled.
    const std::vector<uint8_t> message = s.assembly;
    s.reset_assembly();
    s.handle_request(message, malformed, at);
    return true;
}

DeviceModel::Input DeviceModel::take_input(TimePoint now)
{
    State &s = *s_;
    Input in;
    if (!s.attached)
        return in;
    // A script goes before a pending read error and ignores the due times.
    if (s.script.active())
        return s.play(now);
    if (s.read_error_pending) {
        s.read_error_pending = false;
        in.status = Input::Error;
        return in;
    }
    if (s.input.empty())
        return in;
    // Only the front is looked at, so a report never overtakes an earlier one, even when it is due
    // sooner.
    const QueuedReport report = s.input.front();
    if (report.available_at > now) {
        in.status = Input::Later;
        in.ready_at = report.available_at;
        return in;
    }
    s.input.pop_front();
    return s.deliver(report, now);
}

std::optional<DeviceModel::TimePoint> DeviceModel::next_input_at() const
{
    if (!s_->attached)
        return std::nullopt;
    // The zero time stands for "at once": a pending error waits for nothing.
    if (s_->read_error_pending)
        return TimePoint{};
    if (s_->input.empty())
        return std::nullopt;
    return s_->input.front().available_at;
}

void DeviceModel::queue_input(const std::vector<uint8_t> &report, int delivered, TimePoint now)
{
    s_->input.push_back(raw_report(report, delivered, now));
}

void DeviceModel::set_script(std::vector<ScriptStep> steps)
{
    s_->script.load(std::move(steps));
}

bool DeviceModel::scripted() const
{
    return s_->script.active();
}

const std::vector<PlayedStep> &DeviceModel::played() const
{
    return s_->script.played();
}

// ---- behaviour ----

void DeviceModel::set_geometry(const Geometry &geometry)
{
    s_->firmware.set_geometry(geometry);
}

void DeviceModel::set_app_version(const std::string &version)
{
    s_->firmware.set_app_version(version);
}

std::string DeviceModel::app_version() const
{
    return s_->firmware.app_version();
}

void DeviceModel::set_reboot_delay_ms(int ms)
{
    // Counts for reboots started from now on; one already running keeps its time.
    s_->reboot_delay_ms = std::max(0, ms);
}

void DeviceModel::set_never_return(bool on)
{
    s_->never_return = on;
}

void DeviceModel::inject(Fault fault, RequestKind kind, int occurrence)
{
    s_->faults.push_back(FaultEntry{fault, kind, std::max(1, occurrence)});
}

void DeviceModel::set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence)
{
    // 0 or less makes the reply permanent; 1 means the next matching request only.
    s_->overrides.push_back(ReplyOverride{kind, cbor, std::max(0, occurrence)});
}

void DeviceModel::set_silent(bool on)
{
    s_->silent = on;
}

void DeviceModel::set_flood_on_open(int count)
{
    s_->flood_on_open = std::max(0, count);
}

void DeviceModel::set_usb_full_speed(bool on, uint32_t page_write_us)
{
    s_->usb_full_speed = on;
    s_->page_write_us = page_write_us;
}

// ---- observation ----

const std::vector<Request> &DeviceModel::requests() const
{
    // The live list, not a copy: the next request may move its elements.
    return s_->requests;
}

void DeviceModel::clear_requests()
{
    s_->requests.clear();
}

void DeviceModel::clear_written_reports()
{
    s_->written_reports.clear();
}

const std::vector<std::vector<uint8_t>> &DeviceModel::written_reports() const
{
    // Includes reports the firmware ignored, but not those that met a write error.
    return s_->written_reports;
}

std::vector<uint8_t> DeviceModel::flash() const
{
    return s_->firmware.flash();
}

bool DeviceModel::verified() const
{
    return s_->firmware.verified();
}

bool DeviceModel::done_received() const
{
    return s_->firmware.done_received();
}

} // namespace pellsim
