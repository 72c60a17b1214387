// The firmware of the simulated Pell x2: what each request does in each mode.
#include "sim/firmware.h"
#include "sim/sim_cbor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pellsim
{
namespace detail
{

namespace
{

// Turns one joined CBOR message into a request, answers it and keeps the flash state that decides
// what the next reboot runs. decode_request() fills a Decoded, which answer() dispatches by kind
// and mode; only the bootloader carries out flash writes and verifies. Writes fill flash_ and
// pages_written_, verify() judges them, and reboot_target() and run_written_image() read the
// outcome through image_ready(). Order matters: started() opens the way for an erase at the first
// write, and a verify must follow the last write before the new image counts as ready.
constexpr uint32_t kAppRam = 8192;
const char *const kBootVersion = "1.4";
const char *const kVersionMarker = "PELLX2-VERSION=";
constexpr size_t kMaxVersionLength = 31;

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
        // Each branch also tests that its key is new, so a repeated key falls through to the
        // refusal just as an unknown one does.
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
    // The range checks come before the casts: without them a page of 4294967296 would be cut to
    // page 0.
    if (has_write && has_len && !has_verify && write <= UINT32_MAX && len <= UINT32_MAX) {
        d.kind = RequestKind::FlashWrite;
        d.page = static_cast<uint32_t>(write);
        d.len = static_cast<uint32_t>(len);
        // The reader stands just past the map here, which is where flash_write_ok() expects the
        // 0xFF separator.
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

uint32_t crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch. Empty input gives 0.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Takes the printable ASCII after the first marker, at most 31 characters; a zero byte or erased
// flash (0xFF) ends it. An image without a marker is named by its checksum, so different images
// can still be told apart.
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

} // namespace

std::vector<uint8_t> status_only(int status)
{
    cbor::Writer w;
    w.array(1).sint(status);
    return w.out();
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

Reply Firmware::answer(Mode mode, const Decoded &request, const std::vector<uint8_t> &raw)
{
    const bool boot = mode == Mode::Bootloader;
    switch (request.kind) {
    case RequestKind::Version: {
        if (boot)
            return {status_only(-1)};
        cbor::Writer w;
        w.array(2).uint(0).map(1).text("version").text(app_version_);
        return {w.out()};
    }
    case RequestKind::Mem:
        return mem_reply(mode);
    case RequestKind::Reset:
        // Only the flag asks for the reboot; no firmware state changes here, so the answer can
        // still go out in the old mode.
        return {status_only(0), true};
    case RequestKind::FlashWrite:
        return boot ? flash_write(request, raw) : Reply{status_only(-1)};
    case RequestKind::Verify:
        return boot ? verify() : Reply{status_only(-1)};
    case RequestKind::Done:
        if (boot)
            return {status_only(-1)};
        done_received_ = true;
        return {status_only(0)};
    default:
        return {status_only(-1)};
    }
}

// Once the erase has cleared app_intact_, a bootloader reset stays in the bootloader until
// verify() has accepted the image and nothing was written after it.
Mode Firmware::reboot_target(Mode from) const
{
    if (from == Mode::Application)
        return Mode::Bootloader;
    // A bootloader reset with nothing written boots the application that was there.
    return image_ready() || app_intact_ ? Mode::Application : Mode::Bootloader;
}

void Firmware::plugged(Mode mode)
{
    app_intact_ = mode == Mode::Application;
}

// Only the session flag is cleared. The flash and its verify result outlive the restart, until the
// next write erases them.
void Firmware::started(Mode mode)
{
    if (mode == Mode::Bootloader)
        write_session_open_ = false;
}

void Firmware::run_written_image()
{
    // An image that is not ready leaves the version alone, because the old application is then the
    // one that runs.
    if (image_ready())
        app_version_ = version_from_image(flash());
    app_intact_ = true;
}

std::vector<uint8_t> Firmware::flash() const
{
    // Pages skipped below the end are returned as 0xFF; the erased tail above it is cut off.
    const size_t end = std::min(written_end_, flash_.size());
    return std::vector<uint8_t>(flash_.begin(), flash_.begin() + static_cast<long>(end));
}

// Zero pages give a size of 0, which flash_write_ok() and verify() both refuse before dividing or
// comparing with it.
uint32_t Firmware::page_size() const
{
    return geometry_.pages == 0 ? 0 : geometry_.total / geometry_.pages;
}

void Firmware::erase_flash()
{
    flash_.assign(geometry_.app, 0xFF);
    app_intact_ = false;
    pages_written_.clear();
    written_end_ = 0;
    write_error_ = false;
    verified_ = false;
    written_after_verify_ = false;
}

bool Firmware::flash_write_ok(const Decoded &d, const std::vector<uint8_t> &raw) const
{
    const uint64_t ps = page_size();
    // A write carries one to three whole pages. With 2048-byte pages, a length of 4096 passes,
    // while 1000 or 8192 is refused.
    if (ps == 0 || d.len == 0 || d.len % ps != 0 || d.len / ps > 3)
        return false;
    // Computed in 64 bits, so a huge page number cannot wrap round and appear to fit in the App
    // area.
    if (uint64_t{d.page} * ps + d.len > geometry_.app)
        return false;
    // The exact size is compared first, which keeps the separator's index inside the message.
    return raw.size() == d.header_len + 1 + d.len && raw[d.header_len] == 0xFF;
}

// The first write after entering the bootloader erases the App area; a refused one spoils the
// session until the next erase.
Reply Firmware::flash_write(const Decoded &d, const std::vector<uint8_t> &raw)
{
    if (!write_session_open_) {
        // The erase comes before the checks, so even a refused first write costs the old
        // application.
        erase_flash();
        write_session_open_ = true;
    }
    if (!flash_write_ok(d, raw)) {
        write_error_ = true;
        return {status_only(-1)};
    }
    const size_t ps = page_size();
    const size_t start = size_t{d.page} * ps;
    // The area was sized at the erase; it grows here if the geometry has been enlarged since.
    if (flash_.size() < start + d.len)
        flash_.resize(start + d.len, 0xFF);
    std::copy_n(raw.begin() + static_cast<long>(d.header_len + 1), d.len,
                flash_.begin() + static_cast<long>(start));
    // One past the last page: page 5 with 4096 bytes and 2048-byte pages gives 7, marking pages 5
    // and 6.
    const size_t last_page = d.page + d.len / ps;
    if (pages_written_.size() < last_page)
        pages_written_.resize(last_page, false);
    std::fill(pages_written_.begin() + d.page,
              pages_written_.begin() + static_cast<long>(last_page), true);
    written_end_ = std::max(written_end_, start + d.len);
    written_after_verify_ = true;
    return {status_only(0), false, static_cast<uint32_t>(d.len / ps)};
}

Reply Firmware::verify()
{
    const size_t ps = page_size();
    const size_t written =
        static_cast<size_t>(std::count(pages_written_.begin(), pages_written_.end(), true));
    // The count matches the end only if no page from 0 upwards is missing. Pages 0, 1 and 3 of
    // 2048 bytes make 6144 against an end of 8192, so verify fails. A page written twice counts
    // once.
    const bool contiguous = ps != 0 && written > 0 && written * ps == written_end_;
    verified_ = contiguous && !write_error_;
    if (verified_)
        written_after_verify_ = false;
    return {status_only(verified_ ? 0 : -1)};
}

Reply Firmware::mem_reply(Mode mode) const
{
    cbor::Writer w;
    w.array(2).uint(0);
    if (mode == Mode::Application) {
        w.map(1).text("RAM").uint(kAppRam);
        return {w.out()};
    }
    const Geometry &g = geometry_;
    w.map(2).text("Boot").text(kBootVersion).text("Flash").map(4);
    w.text("Pages").uint(g.pages).text("Total").uint(g.total);
    w.text("Sectors").uint(g.sectors).text("App").uint(g.app);
    return {w.out()};
}

} // namespace detail
} // namespace pellsim
