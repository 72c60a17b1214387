// The simulated device's input reports: raw ones, and replies framed into reports.
#include "sim/input_reports.h"

#include <algorithm>

namespace pellsim
{
namespace detail
{

namespace
{

constexpr size_t kReportSize = DeviceModel::kReportSize;
// The report id and the header byte take the first two of a report's bytes, which leaves 63 for
// the message.
constexpr size_t kPayloadSize = 63;
constexpr uint8_t kReportId = 0x02;

} // namespace

// Rounds up, counted from the clock's epoch: 5.2 ms becomes 6 ms, while a time already on a whole
// millisecond stays as it is.
DeviceModel::TimePoint frame_ceil(DeviceModel::TimePoint t)
{
    return DeviceModel::TimePoint(
        std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()));
}

QueuedReport raw_report(const std::vector<uint8_t> &report, int delivered,
                        DeviceModel::TimePoint at)
{
    QueuedReport in;
    in.bytes.fill(0xFF);
    // Input longer than a report is cut off here; shorter input leaves the 0xFF fill behind it.
    std::copy_n(report.begin(), std::min(report.size(), kReportSize), in.bytes.begin());
    in.delivered = delivered < 0 ? static_cast<int>(kReportSize)
                                 : std::min(delivered, static_cast<int>(kReportSize));
    in.available_at = at;
    return in;
}

std::vector<QueuedReport> frame_reply(const std::vector<uint8_t> &message)
{
    std::vector<QueuedReport> reports;
    size_t offset = 0;
    uint8_t seq = 0;
    // The body runs before the test, so an empty message still yields one report, with header 0.
    do {
        QueuedReport report;
        report.bytes.fill(0xFF);
        report.bytes[0] = kReportId;
        const size_t remaining = message.size() - offset;
        const size_t count = std::min(remaining, kPayloadSize);
        // A remainder of exactly 63 counts as the last report, so no empty one trails it. 130
        // bytes give headers 0x80, 0x81 and 0x04. The sequence number wraps to 0 after 127.
        report.bytes[1] = remaining > kPayloadSize ? static_cast<uint8_t>(0x80 | (seq++ & 0x7F))
                                                   : static_cast<uint8_t>(remaining);
        std::copy_n(message.begin() + static_cast<long>(offset), count, report.bytes.begin() + 2);
        offset += count;
        reports.push_back(report);
    } while (offset < message.size());
    return reports;
}

} // namespace detail
} // namespace pellsim
