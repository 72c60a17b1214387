// The input reports a simulated device sends: raw ones and the framing of a reply into reports.
#pragma once

#include "sim/device_model.h"

#include <cstdint>
#include <vector>

namespace pellsim
{
namespace detail
{

// An input report waiting for the host.
struct QueuedReport {
    DeviceModel::Report bytes{};
    int delivered = static_cast<int>(DeviceModel::kReportSize); // bytes a read returns
    DeviceModel::TimePoint available_at;
    bool reboot_after = false; // the last report of an accepted reset reply
};

// USB frames start on whole milliseconds of the clock.
DeviceModel::TimePoint frame_ceil(DeviceModel::TimePoint t);
// A raw input report: report id first, padded with 0xFF; `delivered` < 0 delivers it whole.
QueuedReport raw_report(const std::vector<uint8_t> &report, int delivered,
                        DeviceModel::TimePoint at);
// A reply cut into reports of 63 payload bytes, padded with 0xFF (one report when empty).
std::vector<QueuedReport> frame_reply(const std::vector<uint8_t> &message);

} // namespace detail
} // namespace pellsim
