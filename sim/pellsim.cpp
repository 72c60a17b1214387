// The device model behind the simulated hidapi: framing, request decoding, the bootloader's
// flash, reboots and the faults that tests inject.
#include "sim/pellsim.h"
#include "sim/sim_cbor.h"
#include "sim/sim_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pellsim
{
namespace detail
{

namespace
{

constexpr size_t kMaxMessage = 4096; // the device's receive buffer; longer input is garbage
constexpr uint32_t kAppRam = 8192;
const char *const kBootVersion = "1.4";
const char *const kVersionMarker = "PELLX2-VERSION=";
constexpr size_t kMaxVersionLength = 31;

const Identity kBootIdentity{0x0007, 0x0104, L"Vanto", L"Pell x2 Bootloader", L"PX2-0001"};
const Identity kAppIdentity{0x0008, 0x0100, L"Vanto", L"Pell x2", L"PX2-0001"};

struct Decoded {
    RequestKind kind = RequestKind::Unknown;
    uint32_t page = 0;
    uint32_t len = 0;
    size_t header_len = 0; // flash write: bytes of CBOR before the separator
};

struct Reply {
    std::vector<uint8_t> cbor;
    bool reboot = false;
    uint32_t pages_written = 0; // the flash time the answer waits for
};

std::vector<uint8_t> status_only(int status)
{
    cbor::Writer w;
    w.array(1).sint(status);
    return w.out();
}

bool decode_flash(cbor::Reader &r, Decoded &d)
{
    cbor::Major major;
    uint64_t pairs;
    if (!r.head(major, pairs) || major != cbor::Map || pairs == 0)
        return false;
    bool has_write = false, has_len = false, has_verify = false;
    uint64_t write = 0, len = 0;
    for (uint64_t i = 0; i < pairs; ++i) {
        std::string key;
        if (!r.text(key))
            return false;
        if (key == "write" && !has_write) {
            has_write = r.uint(write);
        } else if (key == "len" && !has_len) {
            has_len = r.uint(len);
        } else if (key == "verify" && !has_verify) {
            has_verify = r.is_true();
        } else {
            return false;
        }
        if (!r.ok())
            return false;
    }
    if (has_verify && !has_write && !has_len) {
        d.kind = RequestKind::Verify;
        return true;
    }
    if (has_write && has_len && !has_verify && write <= UINT32_MAX && len <= UINT32_MAX) {
        d.kind = RequestKind::FlashWrite;
        d.page = static_cast<uint32_t>(write);
        d.len = static_cast<uint32_t>(len);
        d.header_len = r.position();
        return true;
    }
    return false;
}

bool decode_upgrade(cbor::Reader &r, Decoded &d)
{
    cbor::Major major;
    uint64_t pairs;
    std::string key;
    if (!r.head(major, pairs) || major != cbor::Map || pairs != 1 || !r.text(key))
        return false;
    if (!r.is_true())
        return false;
    if (key == "reset")
        d.kind = RequestKind::Reset;
    else if (key == "done")
        d.kind = RequestKind::Done;
    else
        return false;
    return true;
}

// The first key of the top-level map names the request; anything after its value is ignored
// (the two queries announce two pairs but carry only their key).
Decoded decode_request(const uint8_t *data, size_t size)
{
    Decoded d;
    cbor::Reader r(data, size);
    cbor::Major major;
    uint64_t pairs;
    std::string key;
    if (!r.head(major, pairs) || major != cbor::Map || pairs == 0 || !r.text(key))
        return Decoded{};
    if (key == "version")
        d.kind = RequestKind::Version;
    else if (key == "mem")
        d.kind = RequestKind::Mem;
    else if (key == "upgrade" ? !decode_upgrade(r, d) : key == "flash" ? !decode_flash(r, d) : true)
        return Decoded{};
    return d;
}

bool kind_matches(RequestKind wanted, RequestKind kind)
{
    return wanted == RequestKind::Any || wanted == kind;
}

uint32_t page_size()
{
    const Geometry &g = state().geometry;
    return g.pages == 0 ? 0 : g.total / g.pages;
}

uint32_t crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string version_from_image(const std::vector<uint8_t> &image)
{
    const size_t marker_len = std::strlen(kVersionMarker);
    auto at = std::search(image.begin(), image.end(), kVersionMarker, kVersionMarker + marker_len);
    if (at == image.end()) {
        char text[16];
        std::snprintf(text, sizeof text, "crc-%08X", crc32(image));
        return text;
    }
    std::string version;
    for (auto it = at + static_cast<long>(marker_len);
         it != image.end() && version.size() < kMaxVersionLength && *it >= 0x20 && *it <= 0x7E;
         ++it)
        version.push_back(static_cast<char>(*it));
    return version;
}

void leave_bus()
{
    State &s = state();
    s.attached = false;
    s.rebooting = false;
    ++s.session;
    s.session_handles = 0;
    s.input.clear();
    s.assembly.clear();
    s.assembling = false;
    s.next_seq = 0;
    s.read_error_pending = false;
    s.reset_pending = false;
}

void attach(Mode mode)
{
    State &s = state();
    s.attached = true;
    s.rebooting = false;
    s.mode = mode;
    ++s.session;
    s.session_handles = 0;
    if (mode == Mode::Bootloader)
        s.write_session_open = false;
}

void start_reboot()
{
    State &s = state();
    const bool image_ready = s.verified && !s.written_after_verify;
    const Mode target = s.mode == Mode::Application
                            ? Mode::Bootloader
                            : (image_ready ? Mode::Application : Mode::Bootloader);
    leave_bus();
    s.rebooting = true;
    s.reboot_target = target;
    s.reboot_at = Clock::now() + std::chrono::milliseconds(s.reboot_delay_ms);
}

void erase_flash()
{
    State &s = state();
    s.flash.assign(s.geometry.app, 0xFF);
    s.pages_written.clear();
    s.written_end = 0;
    s.write_error = false;
    s.verified = false;
    s.written_after_verify = false;
}

bool flash_write_ok(const Decoded &d, const uint8_t *raw, size_t size)
{
    const uint64_t ps = page_size();
    if (ps == 0 || d.len == 0 || d.len % ps != 0 || d.len / ps > 3)
        return false;
    if (uint64_t{d.page} * ps + d.len > state().geometry.app)
        return false;
    return size == d.header_len + 1 + d.len && raw[d.header_len] == 0xFF;
}

Reply flash_write(const Decoded &d, const std::vector<uint8_t> &raw)
{
    State &s = state();
    if (!s.write_session_open) {
        erase_flash();
        s.write_session_open = true;
    }
    if (!flash_write_ok(d, raw.data(), raw.size())) {
        s.write_error = true;
        return {status_only(-1)};
    }
    const size_t ps = page_size();
    const size_t start = size_t{d.page} * ps;
    if (s.flash.size() < start + d.len)
        s.flash.resize(start + d.len, 0xFF);
    std::copy_n(raw.begin() + static_cast<long>(d.header_len + 1), d.len,
                s.flash.begin() + static_cast<long>(start));
    const size_t last_page = d.page + d.len / ps;
    if (s.pages_written.size() < last_page)
        s.pages_written.resize(last_page, false);
    std::fill(s.pages_written.begin() + d.page,
              s.pages_written.begin() + static_cast<long>(last_page), true);
    s.written_end = std::max(s.written_end, start + d.len);
    s.written_after_verify = true;
    return {status_only(0), false, static_cast<uint32_t>(d.len / ps)};
}

Reply verify()
{
    State &s = state();
    const size_t ps = page_size();
    const size_t written =
        static_cast<size_t>(std::count(s.pages_written.begin(), s.pages_written.end(), true));
    const bool contiguous = ps != 0 && written > 0 && written * ps == s.written_end;
    s.verified = contiguous && !s.write_error;
    if (s.verified)
        s.written_after_verify = false;
    return {status_only(s.verified ? 0 : -1)};
}

Reply mem_reply()
{
    State &s = state();
    cbor::Writer w;
    w.array(2).uint(0);
    if (s.mode == Mode::Application) {
        w.map(1).text("RAM").uint(kAppRam);
        return {w.out()};
    }
    const Geometry &g = s.geometry;
    w.map(2).text("Boot").text(kBootVersion).text("Flash").map(4);
    w.text("Pages").uint(g.pages).text("Total").uint(g.total);
    w.text("Sectors").uint(g.sectors).text("App").uint(g.app);
    return {w.out()};
}

Reply perform(const Decoded &d, const std::vector<uint8_t> &raw)
{
    State &s = state();
    const bool boot = s.mode == Mode::Bootloader;
    switch (d.kind) {
    case RequestKind::Version: {
        if (boot)
            return {status_only(-1)};
        cbor::Writer w;
        w.array(2).uint(0).map(1).text("version").text(s.app_version);
        return {w.out()};
    }
    case RequestKind::Mem:
        return mem_reply();
    case RequestKind::Reset:
        return {status_only(0), true};
    case RequestKind::FlashWrite:
        return boot ? flash_write(d, raw) : Reply{status_only(-1)};
    case RequestKind::Verify:
        return boot ? verify() : Reply{status_only(-1)};
    case RequestKind::Done:
        if (boot)
            return {status_only(-1)};
        s.done_received = true;
        return {status_only(0)};
    default:
        return {status_only(-1)};
    }
}

std::vector<Fault> take_faults(RequestKind kind, bool write_faults)
{
    std::vector<Fault> fired;
    auto &faults = state().faults;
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

bool has(const std::vector<Fault> &faults, Fault fault)
{
    return std::find(faults.begin(), faults.end(), fault) != faults.end();
}

bool take_override(RequestKind kind, std::vector<uint8_t> &cbor)
{
    bool found = false;
    auto &overrides = state().overrides;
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

// A 300-byte array: status 0 and a byte string long enough to pass what any host accepts.
std::vector<uint8_t> over_long_reply()
{
    cbor::Writer w;
    w.array(2).uint(0).bytes(std::vector<uint8_t>(295, 0xA5));
    return w.out();
}

std::vector<InputReport> frame_reply(const std::vector<uint8_t> &message)
{
    std::vector<InputReport> reports;
    size_t offset = 0;
    uint8_t seq = 0;
    do {
        InputReport report;
        report.bytes.fill(0xFF);
        report.bytes[0] = kReportId;
        const size_t remaining = message.size() - offset;
        const size_t count = std::min(remaining, kPayloadSize);
        report.bytes[1] = remaining > kPayloadSize ? static_cast<uint8_t>(0x80 | (seq++ & 0x7F))
                                                   : static_cast<uint8_t>(remaining);
        std::copy_n(message.begin() + static_cast<long>(offset), count, report.bytes.begin() + 2);
        offset += count;
        reports.push_back(report);
    } while (offset < message.size());
    return reports;
}

// The answer to a request whose last report went over the bus at `request_end`.
void schedule(std::vector<InputReport> &reports, TimePoint request_end, uint32_t pages_written)
{
    State &s = state();
    if (!s.usb_full_speed) {
        for (auto &report : reports)
            report.available_at = request_end;
        return;
    }
    TimePoint next = request_end + std::chrono::milliseconds(1) +
                     std::chrono::microseconds(uint64_t{pages_written} * s.page_write_us);
    for (auto &report : reports) {
        report.available_at = frame_ceil(std::max(next, s.in_free_at));
        s.in_free_at = report.available_at + std::chrono::milliseconds(1);
        next = s.in_free_at;
    }
}

void handle_request(const std::vector<uint8_t> &raw, bool malformed, TimePoint request_end)
{
    State &s = state();
    const Decoded d = malformed ? Decoded{} : decode_request(raw.data(), raw.size());
    s.requests.push_back(Request{s.mode, d.kind, raw, d.page, d.len});
    const std::vector<Fault> fired = take_faults(d.kind, false);
    std::vector<uint8_t> override_cbor;
    const bool overridden = take_override(d.kind, override_cbor);
    if (s.silent || has(fired, Fault::NoReply))
        return;
    if (has(fired, Fault::Disconnect)) {
        leave_bus();
        return;
    }
    const bool refused = has(fired, Fault::NegativeStatus);
    Reply reply = refused ? Reply{status_only(-1)} : perform(d, raw);
    if (overridden && !refused)
        reply.cbor = override_cbor;
    if (has(fired, Fault::NotArray))
        reply.cbor = {0xA1, 0x66, 's', 't', 'a', 't', 'u', 's', 0x00};
    if (has(fired, Fault::OverLongReply))
        reply.cbor = over_long_reply();

    std::vector<InputReport> reports = frame_reply(reply.cbor);
    if (has(fired, Fault::BadLastLength))
        reports.back().bytes[1] = 0x45;
    if (has(fired, Fault::ShortRead)) {
        const uint8_t header = reports.front().bytes[1];
        const int claimed = (header & 0x80) ? static_cast<int>(kPayloadSize) : (header & 0x7F);
        reports.front().delivered = std::min(10, 1 + claimed);
    }
    if (has(fired, Fault::ReadError))
        s.read_error_pending = true;
    if (reply.reboot) {
        reports.back().reboot_after = true;
        s.reset_pending = true;
    }
    schedule(reports, request_end, reply.pages_written);
    s.input.insert(s.input.end(), reports.begin(), reports.end());
}

void reset_assembly()
{
    State &s = state();
    s.assembly.clear();
    s.assembling = false;
    s.next_seq = 0;
}

} // namespace

State &state()
{
    static State instance;
    return instance;
}

const TimePoint &epoch()
{
    static const TimePoint start = Clock::now();
    return start;
}

TimePoint frame_ceil(TimePoint t)
{
    const auto since = t - epoch();
    auto frames = std::chrono::ceil<std::chrono::milliseconds>(since);
    return epoch() + frames;
}

void advance()
{
    State &s = state();
    if (!s.rebooting || Clock::now() < s.reboot_at)
        return;
    s.rebooting = false;
    if (s.never_return)
        return;
    const bool upgraded = s.mode == Mode::Bootloader && s.reboot_target == Mode::Application;
    if (upgraded)
        s.app_version = version_from_image(flash());
    attach(s.reboot_target);
}

bool handle_live(const hid_device_ *dev)
{
    const State &s = state();
    return dev && !dev->ghost && s.attached && dev->session == s.session;
}

const Identity &identity(Mode mode)
{
    return mode == Mode::Bootloader ? kBootIdentity : kAppIdentity;
}

std::string real_path()
{
    return "/dev/hidraw-sim0";
}

std::string ghost_path(size_t index)
{
    return "/dev/hidraw-sim" + std::to_string(index + 1);
}

void on_open()
{
    State &s = state();
    ++s.open_handles;
    ++s.session_handles;
    const TimePoint now = Clock::now();
    for (int i = 0; i < s.flood_on_open; ++i) {
        // A stale answer ([0]) left over from an earlier exchange.
        std::vector<InputReport> stale = frame_reply(status_only(0));
        stale.front().available_at = now;
        s.input.push_back(stale.front());
    }
}

void on_close(const hid_device_ *dev)
{
    State &s = state();
    --s.open_handles;
    if (!handle_live(dev))
        return;
    --s.session_handles;
    if (s.reset_pending) {
        start_reboot();
    } else if (s.session_handles <= 0) {
        // Nobody listens any more: whatever was waiting is lost, as with a closed hidraw node.
        s.input.clear();
        s.read_error_pending = false;
    }
}

bool on_output_report(const uint8_t *report, TimePoint accepted_at)
{
    State &s = state();
    if (report[0] != kReportId) {
        // Not the device's output report: it is sent but the firmware ignores it.
        s.written_reports.emplace_back(report, report + kReportSize);
        return true;
    }
    const uint8_t header = report[1];
    const bool more = (header & 0x80) != 0;
    const size_t count = more ? kPayloadSize : std::min<size_t>(header, kPayloadSize);
    if (!s.assembling) {
        const Decoded d = decode_request(report + 2, count);
        if (has(take_faults(d.kind, true), Fault::WriteError))
            return false;
    }
    s.written_reports.emplace_back(report, report + kReportSize);
    s.assembly.insert(s.assembly.end(), report + 2, report + 2 + count);
    if (more) {
        const bool in_sequence = (header & 0x7F) == (s.next_seq & 0x7F);
        ++s.next_seq;
        s.assembling = true;
        if (in_sequence && s.assembly.size() <= kMaxMessage)
            return true;
    }
    const bool malformed = more || header == 0 || header > kPayloadSize;
    const std::vector<uint8_t> message = s.assembly;
    reset_assembly();
    handle_request(message, malformed, accepted_at);
    return true;
}

InputReport pop_input()
{
    State &s = state();
    InputReport report = s.input.front();
    s.input.pop_front();
    if (report.reboot_after && s.reset_pending)
        start_reboot();
    return report;
}

} // namespace detail

using namespace detail;

void reset()
{
    State &s = state();
    const uint64_t session = s.session + 1;
    const uint64_t ghost_generation = s.ghost_generation + 1;
    s = State{};
    s.session = session; // handles leaked by an earlier test stay dead
    s.ghost_generation = ghost_generation;
}

void plug(Mode mode)
{
    State &s = state();
    if (s.attached)
        leave_bus();
    attach(mode);
}

void unplug()
{
    advance();
    leave_bus();
}

bool attached()
{
    advance();
    return state().attached;
}

Mode mode()
{
    advance();
    return state().mode;
}

void set_geometry(const Geometry &geometry)
{
    state().geometry = geometry;
}
void set_app_version(const std::string &version)
{
    state().app_version = version;
}
std::string app_version()
{
    return state().app_version;
}
void set_reboot_delay_ms(int ms)
{
    state().reboot_delay_ms = std::max(0, ms);
}
void set_never_return(bool on)
{
    state().never_return = on;
}

void inject(Fault fault, RequestKind kind, int occurrence)
{
    state().faults.push_back(FaultEntry{fault, kind, std::max(1, occurrence)});
}

void set_reply(RequestKind kind, const std::vector<uint8_t> &cbor, int occurrence)
{
    state().overrides.push_back(ReplyOverride{kind, cbor, std::max(0, occurrence)});
}

void set_silent(bool on)
{
    state().silent = on;
}

void queue_input_report(const std::vector<uint8_t> &report, int delivered)
{
    InputReport in;
    in.bytes.fill(0xFF);
    std::copy_n(report.begin(), std::min(report.size(), kReportSize), in.bytes.begin());
    in.delivered = delivered < 0 ? static_cast<int>(kReportSize)
                                 : std::min(delivered, static_cast<int>(kReportSize));
    in.available_at = Clock::now();
    state().input.push_back(in);
}

void set_flood_on_open(int count)
{
    state().flood_on_open = std::max(0, count);
}

void add_ghost(const Ghost &ghost)
{
    state().ghosts.push_back(ghost);
}
void set_interface_number(int interface_number)
{
    state().interface_number = interface_number;
}

void set_fast_reads(bool on)
{
    state().fast_reads = on;
}

void set_usb_full_speed(bool on, uint32_t page_write_us)
{
    State &s = state();
    s.usb_full_speed = on;
    s.page_write_us = page_write_us;
}

const std::vector<Request> &requests()
{
    return state().requests;
}
void clear_requests()
{
    state().requests.clear();
}
const std::vector<std::vector<uint8_t>> &written_reports()
{
    return state().written_reports;
}

std::vector<uint8_t> flash()
{
    const State &s = state();
    const size_t end = std::min(s.written_end, s.flash.size());
    return std::vector<uint8_t>(s.flash.begin(), s.flash.begin() + static_cast<long>(end));
}

bool verified()
{
    return state().verified;
}
bool done_received()
{
    return state().done_received;
}
int open_handles()
{
    return state().open_handles;
}
int init_calls()
{
    return state().init_calls;
}
int exit_calls()
{
    return state().exit_calls;
}
int enumerations_outstanding()
{
    return state().enumerations_outstanding;
}
int enumerate_calls()
{
    return state().enumerate_calls;
}
std::string device_path()
{
    return real_path();
}

} // namespace pellsim
