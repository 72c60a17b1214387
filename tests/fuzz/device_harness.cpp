// The scripted upgrade and its checks.
//
// Input format: a sequence of steps, each an operation byte and its operands. An operand cut
// short by the end of the input takes what is there.
//   0x00 time-out            0x01 read error           0x02 disconnect (for good)
//   0x03 re-enumerate as the bootloader                0x04 re-enumerate as the application
//   0x05 the last report again
//   0x06 n, n bytes          a raw report: report id 0x02, then the n bytes (header first, at
//                            most 64 kept), padded with 0xFF
//   0x07 d, n, n bytes       the same, of which a read returns only d % 66 bytes
//   0x08 n, n bytes          a reply of n bytes, framed into as many reports as it takes
//   any other byte           the firmware's own next report ('R' when written by encode_script)
#include "device_harness.h"

#include "common/virtual_clock.h"

#include "cbor/cbor.h"
#include "device/device.h"
#include "support/console.h"
#include "support/log.h"
#include "upgrade/upgrade.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace device_fuzz
{

using pellsim::Mode;
using pellsim::PlayedStep;
using pellsim::RequestKind;
using pellsim::ScriptStep;
using test_clocks::VirtualTime;

namespace
{

enum Op : uint8_t {
    OP_TIMEOUT = 0x00,
    OP_READ_ERROR = 0x01,
    OP_DISCONNECT = 0x02,
    OP_AS_BOOTLOADER = 0x03,
    OP_AS_APPLICATION = 0x04,
    OP_REPEAT = 0x05,
    OP_RAW = 0x06,
    OP_SHORT_RAW = 0x07,
    OP_MESSAGE = 0x08,
    OP_REPLY = 'R',
};

constexpr size_t REPORT_SIZE = 65;
constexpr size_t PAYLOAD_SIZE = 63;
constexpr uint8_t REPORT_ID = 0x02;
constexpr size_t REPLY_MAX = 256; // the longest reply the host may take

constexpr uint32_t IMAGE_PAGES = 4;
constexpr uint32_t PAGE_SIZE = 128; // the simulated device's default geometry

// The upgrade's own bounds are a 2 s pause per reboot and searches of 5 s and 10 s; far beyond
// these, a run has stopped keeping to them.
constexpr int64_t MAX_RUN_US = 60LL * 1000000;
constexpr int MAX_SEARCHES = 20000;
constexpr int MAX_READS_BEYOND_SCRIPT = 20000;

// The bytes of the input still to decode.
struct Cursor {
    const uint8_t *at;
    const uint8_t *end;

    bool done() const { return at == end; }
    uint8_t byte() { return done() ? 0 : *at++; }
    std::vector<uint8_t> take(size_t count)
    {
        const size_t n = std::min(count, size_t(end - at));
        std::vector<uint8_t> bytes(at, at + n);
        at += n;
        return bytes;
    }
};

ScriptStep step_of(ScriptStep::Kind kind, Mode mode = Mode::Application)
{
    ScriptStep step;
    step.kind = kind;
    step.mode = mode;
    return step;
}

ScriptStep raw_step(const std::vector<uint8_t> &after_id, int delivered)
{
    ScriptStep step = step_of(ScriptStep::Raw);
    step.report.push_back(REPORT_ID);
    step.report.insert(step.report.end(), after_id.begin(),
                       after_id.begin() + long(std::min(after_id.size(), REPORT_SIZE - 1)));
    step.delivered = delivered;
    return step;
}

// A reply cut into reports as the device frames it: 63 bytes and a sequence number while more
// follow, then the rest with its count.
void add_framed(const std::vector<uint8_t> &message, std::vector<ScriptStep> &steps)
{
    size_t offset = 0;
    uint8_t sequence = 0;
    do {
        const size_t left = message.size() - offset;
        const size_t count = std::min(left, PAYLOAD_SIZE);
        std::vector<uint8_t> report;
        report.push_back(left > PAYLOAD_SIZE ? uint8_t(0x80 | (sequence++ & 0x7F)) : uint8_t(left));
        report.insert(report.end(), message.begin() + long(offset),
                      message.begin() + long(offset + count));
        steps.push_back(raw_step(report, -1));
        offset += count;
    } while (offset < message.size());
}

void decode_one(uint8_t op, Cursor &in, std::vector<ScriptStep> &steps)
{
    switch (op) {
    case OP_TIMEOUT:
        return steps.push_back(step_of(ScriptStep::Timeout));
    case OP_READ_ERROR:
        return steps.push_back(step_of(ScriptStep::ReadError));
    case OP_DISCONNECT:
        return steps.push_back(step_of(ScriptStep::Disconnect));
    case OP_AS_BOOTLOADER:
        return steps.push_back(step_of(ScriptStep::Reenumerate, Mode::Bootloader));
    case OP_AS_APPLICATION:
        return steps.push_back(step_of(ScriptStep::Reenumerate, Mode::Application));
    case OP_REPEAT:
        return steps.push_back(step_of(ScriptStep::Repeat));
    case OP_RAW:
        return steps.push_back(raw_step(in.take(in.byte()), -1));
    case OP_SHORT_RAW: {
        const int delivered = in.byte() % int(REPORT_SIZE + 1);
        return steps.push_back(raw_step(in.take(in.byte()), delivered));
    }
    case OP_MESSAGE:
        return add_framed(in.take(in.byte()), steps);
    default:
        return steps.push_back(step_of(ScriptStep::Reply));
    }
}

// A raw step as operation bytes; the 0xFF padding at its end is left for the decoder to add.
void encode_raw(const ScriptStep &step, std::vector<uint8_t> &out)
{
    std::vector<uint8_t> after_id(step.report.begin() + 1, step.report.end());
    while (!after_id.empty() && after_id.back() == 0xFF)
        after_id.pop_back();
    const bool whole = step.delivered < 0 || size_t(step.delivered) >= REPORT_SIZE;
    out.push_back(whole ? OP_RAW : OP_SHORT_RAW);
    if (!whole)
        out.push_back(uint8_t(step.delivered));
    out.push_back(uint8_t(after_id.size()));
    out.insert(out.end(), after_id.begin(), after_id.end());
}

uint8_t simple_op(const ScriptStep &step)
{
    switch (step.kind) {
    case ScriptStep::Timeout:
        return OP_TIMEOUT;
    case ScriptStep::ReadError:
        return OP_READ_ERROR;
    case ScriptStep::Disconnect:
        return OP_DISCONNECT;
    case ScriptStep::Reenumerate:
        return step.mode == Mode::Bootloader ? OP_AS_BOOTLOADER : OP_AS_APPLICATION;
    case ScriptStep::Repeat:
        return OP_REPEAT;
    default:
        return OP_REPLY;
    }
}

// ---- the run ----

// What every run shares: a quiet console and the image file.
struct Fixture {
    FILE *quiet = nullptr;
    std::vector<uint8_t> image;
    std::string path;

    Fixture()
    {
        set_loglevel(0);
        quiet = std::fopen("/dev/null", "w");
        for (size_t i = 0; i < IMAGE_PAGES * PAGE_SIZE; ++i)
            image.push_back(uint8_t((i * 7 + (i >> 7)) % 0xFF)); // no 0xFF: a lost byte shows
        char name[] = "/tmp/pell_device_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size()))
            std::abort();
        close(fd);
        path = name;
    }
    ~Fixture()
    {
        std::remove(path.c_str());
        if (quiet)
            std::fclose(quiet);
    }
};

Fixture &fixture()
{
    static Fixture shared;
    return shared;
}

Record record;

struct Devices {
    pellsim::Device *target;
    std::vector<pellsim::Device *> others;
};

// The device to upgrade, and beside it a bootloader and an application that are not to be
// touched: one of them is always listed under the identity the upgrade searches for.
Devices set_up_bus(const std::vector<ScriptStep> &script)
{
    pellsim::reset();
    pellsim::set_fast_reads(true);
    Devices bus;
    bus.target = &pellsim::first_device();
    bus.target->set_reboot_delay_ms(0);
    bus.others.push_back(&pellsim::add_device("1-2", "PX2-0002", Mode::Bootloader));
    bus.others.push_back(&pellsim::add_device("1-3", "PX2-0003", Mode::Application));
    bus.target->set_script(script);
    return bus;
}

dev_identity identity_of(const pellsim::Device &device)
{
    dev_identity who{};
    std::snprintf(who.location, sizeof who.location, "%s", device.location().c_str());
    std::snprintf(who.serial, sizeof who.serial, "%s", device.serial().c_str());
    return who;
}

// ---- the checks ----

// The reply the host took for request number `index`: the reports read right after it, joined
// as the framing says. False when they do not make a whole reply the host may take.
bool reply_to(const std::vector<PlayedStep> &played, size_t index, std::vector<uint8_t> &message)
{
    for (const PlayedStep &read : played) {
        if (read.requests_before != index + 1)
            continue;
        const ScriptStep &step = read.step;
        if (step.kind != ScriptStep::Raw || step.report.size() < REPORT_SIZE || step.delivered < 2)
            return false;
        const bool more = (step.report[1] & 0x80) != 0;
        const size_t count = more ? PAYLOAD_SIZE : step.report[1] & 0x7F;
        if (count > PAYLOAD_SIZE || size_t(step.delivered) < 2 + count ||
            message.size() + count > REPLY_MAX)
            return false;
        message.insert(message.end(), step.report.begin() + 2,
                       step.report.begin() + 2 + long(count));
        if (!more)
            return true;
    }
    return false;
}

// The device answered request number `index` with a success: an array whose status is not
// negative.
bool answered_success(const std::vector<PlayedStep> &played, size_t index)
{
    std::vector<uint8_t> message;
    if (!reply_to(played, index, message))
        return false;
    cbor_decoder dec;
    cbor_decoder_init(&dec, message.data(), message.size());
    int32_t status = -1;
    return cbor_enter_array(&dec, &dec) >= 0 && cbor_get_int32(&dec, &status) >= 0 && status >= 0;
}

long last_of(const std::vector<pellsim::Request> &requests, RequestKind kind)
{
    for (size_t i = requests.size(); i-- > 0;)
        if (requests[i].kind == kind)
            return long(i);
    return -1;
}

long first_after(const std::vector<pellsim::Request> &requests, RequestKind kind, long after)
{
    for (size_t i = size_t(after + 1); i < requests.size(); ++i)
        if (requests[i].kind == kind)
            return long(i);
    return -1;
}

// The writes, in order, carry the image whole after their 0xFF separators, each landing at its
// page index times one page size: that size, 0 when no write tells it.
bool writes_carry_image(const std::vector<pellsim::Request> &requests, uint64_t &page_size)
{
    const std::vector<uint8_t> &image = fixture().image;
    uint64_t offset = 0;
    page_size = 0;
    for (const pellsim::Request &write : requests) {
        if (write.kind != RequestKind::FlashWrite)
            continue;
        if (write.len == 0 || write.raw.size() <= write.len || write.len > image.size() - offset)
            return false;
        const auto data = write.raw.end() - long(write.len);
        if (data[-1] != 0xFF || !std::equal(data, write.raw.end(), image.begin() + long(offset)))
            return false;
        if (write.page == 0 ? offset != 0 : offset % write.page != 0)
            return false;
        if (write.page != 0 && page_size != 0 && offset / write.page != page_size)
            return false;
        if (write.page != 0)
            page_size = offset / write.page;
        offset += write.len;
    }
    return offset == image.size();
}

// The harness leaves the device's geometry as it comes.
uint64_t real_page_size()
{
    const pellsim::Geometry geometry;
    return geometry.total / geometry.pages;
}

// What the device holds. A device that told the host other pages than its own cannot hold what
// the host wrote by them: it is judged by what it said only.
std::string check_flash(const pellsim::Device &device)
{
    uint64_t page_size = 0;
    if (!writes_carry_image(device.requests(), page_size))
        return "success, but the writes do not carry the image whole";
    if (page_size != real_page_size())
        return "";
    if (device.flash() != fixture().image)
        return "success, but the flash does not hold the image";
    if (!device.verified())
        return "success, but the firmware did not verify the image";
    return "";
}

// A success must be earned: the whole image written, a verify after the last write that the
// device answered with a success, then a done request that the application accepted.
std::string check_upgraded(const pellsim::Device &device)
{
    const std::string flash = check_flash(device);
    if (!flash.empty())
        return flash;
    const std::vector<pellsim::Request> requests = device.requests();
    const std::vector<PlayedStep> played = device.played();
    const long verify = last_of(requests, RequestKind::Verify);
    if (verify < 0 || verify < last_of(requests, RequestKind::FlashWrite))
        return "success without a verify after the last write";
    if (!answered_success(played, size_t(verify)))
        return "success, but the verify was not answered with a success";
    const long done = first_after(requests, RequestKind::Done, verify);
    if (done < 0)
        return "success without a done request after the verify";
    if (requests[size_t(done)].mode != Mode::Application)
        return "the done request went to the bootloader";
    if (!answered_success(played, size_t(done)))
        return "success, but the done request was not answered with a success";
    return "";
}

std::string check_bounds(const pellsim::Device &device, int64_t elapsed_us)
{
    if (elapsed_us > MAX_RUN_US)
        return "the upgrade took " + std::to_string(elapsed_us / 1000) + " ms";
    if (pellsim::enumerate_calls() > MAX_SEARCHES)
        return std::to_string(pellsim::enumerate_calls()) + " enumerations";
    const size_t scripted = device.played().size();
    if (size_t(pellsim::read_calls()) > scripted + MAX_READS_BEYOND_SCRIPT)
        return std::to_string(pellsim::read_calls()) + " reads";
    return "";
}

std::string check_left_alone(const Devices &bus)
{
    for (const pellsim::Device *other : bus.others)
        if (!other->requests().empty() || !other->written_reports().empty())
            return "a request went to another device (" + other->location() + ")";
    return "";
}

std::string check_run(const Devices &bus, int result, int64_t elapsed_us)
{
    if (result != 0 && result != -1)
        return "result " + std::to_string(result);
    if (pellsim::open_handles() != 0)
        return std::to_string(pellsim::open_handles()) + " handles left open";
    if (pellsim::enumerations_outstanding() != 0)
        return "a device list was not freed";
    std::string broken = check_bounds(*bus.target, elapsed_us);
    if (broken.empty())
        broken = check_left_alone(bus);
    if (broken.empty() && result == 0)
        broken = check_upgraded(*bus.target);
    return broken;
}

} // namespace

std::vector<ScriptStep> decode_script(const uint8_t *data, size_t size)
{
    Cursor in{data, data + size};
    std::vector<ScriptStep> steps;
    while (!in.done())
        decode_one(in.byte(), in, steps);
    return steps;
}

std::vector<uint8_t> encode_script(const std::vector<ScriptStep> &steps)
{
    std::vector<uint8_t> out;
    for (const ScriptStep &step : steps) {
        if (step.kind == ScriptStep::Raw)
            encode_raw(step, out);
        else
            out.push_back(simple_op(step));
    }
    return out;
}

Outcome run_upgrade(const std::vector<ScriptStep> &script)
{
    Fixture &shared = fixture();
    VirtualTime clock; // the bus's devices live on it too
    const Devices bus = set_up_bus(script);
    const dev_identity who = identity_of(*bus.target);
    Outcome outcome;
    int64_t elapsed_us = 0;
    {
        console_scope quiet(shared.quiet);
        dev_handle *handle = usb_init_identity(&who);
        if (!handle) {
            outcome.result = -1;
            outcome.violation = "the device did not open";
            return outcome;
        }
        outcome.result = firmware_upgrade(handle, shared.path.c_str(), nullptr, nullptr);
        elapsed_us = clock.elapsed_us();
    }
    record = Record{bus.target->requests(), bus.target->played()};
    outcome.violation = check_run(bus, outcome.result, elapsed_us);
    return outcome;
}

Record last_record()
{
    return record;
}

} // namespace device_fuzz
