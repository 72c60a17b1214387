// The Pell x2's firmware as the simulated device runs it: request decoding, the answers of both
// modes and the bootloader's flash. It knows nothing of reports, time or the bus.
#pragma once

#include "sim/sim_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellsim
{
namespace detail
{

// What the firmware's reader made of a joined message.
struct Decoded {
    RequestKind kind = RequestKind::Unknown;
    uint32_t page = 0;
    uint32_t len = 0;
    size_t header_len = 0; // flash write: bytes of CBOR before the separator
};

// The firmware's answer to one request.
struct Reply {
    std::vector<uint8_t> cbor;
    bool reboot = false;
    uint32_t pages_written = 0; // the flash time the answer waits for
};

// Decodes a request; anything the firmware cannot read is RequestKind::Unknown.
Decoded decode_request(const uint8_t *data, size_t size);
// The reply [status].
std::vector<uint8_t> status_only(int status);

class Firmware
{
  public:
    // Carries out `request` (whose whole message is `raw`) in `mode` and answers it.
    Reply answer(Mode mode, const Decoded &request, const std::vector<uint8_t> &raw);
    // The mode a reset in `from` reboots into.
    Mode reboot_target(Mode from) const;
    // Called when the device starts in `mode` (a reboot or a plug).
    void started(Mode mode);
    // Called when a device is plugged in `mode`: only one plugged in its application is known to
    // hold an application that runs.
    void plugged(Mode mode);
    // Called when a reboot takes the bootloader to the application: the new image runs, or the
    // old one when nothing was written since it ran.
    void run_written_image();

    void set_geometry(const Geometry &geometry) { geometry_ = geometry; }
    void set_app_version(const std::string &version) { app_version_ = version; }
    const std::string &app_version() const { return app_version_; }
    // The bytes written to the application area, up to the end of the highest page written.
    std::vector<uint8_t> flash() const;
    bool verified() const { return verified_; }
    bool done_received() const { return done_received_; }

  private:
    uint32_t page_size() const;
    bool image_ready() const { return verified_ && !written_after_verify_; }
    void erase_flash();
    bool flash_write_ok(const Decoded &d, const std::vector<uint8_t> &raw) const;
    Reply flash_write(const Decoded &d, const std::vector<uint8_t> &raw);
    Reply verify();
    Reply mem_reply(Mode mode) const;

    Geometry geometry_;
    std::string app_version_ = "1.0.0";
    std::vector<uint8_t> flash_;      // the App area, erased to 0xFF
    std::vector<bool> pages_written_; // since the last erase
    size_t written_end_ = 0;          // end of the highest page written
    bool write_session_open_ = false; // a flash write was seen since entering the bootloader
    bool write_error_ = false;        // a flash write failed since the last erase
    bool verified_ = false;           // the last verify succeeded
    bool app_intact_ = false;         // the application that ran last is still in the flash
    bool written_after_verify_ = false;
    bool done_received_ = false;
};

} // namespace detail
} // namespace pellsim
