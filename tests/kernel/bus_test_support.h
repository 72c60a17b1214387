// Shared pieces of the tests that run programs on the emulated bus.
#pragma once

#include "harness/child_process.h"
#include "harness/emulated_bus.h"
#include "harness/pell_model_port.h"

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// A simulated Pell x2 with serial number `serial`, on the bus in `mode`, whose reboots keep it
// away for `reboot_delay_ms`.
inline std::unique_ptr<hidbus::PellModelPort> pell(const std::string &serial = "PX2-0001",
                                                   pellsim::Mode mode = pellsim::Mode::Application,
                                                   int reboot_delay_ms = 300)
{
    auto port = std::make_unique<hidbus::PellModelPort>(serial, mode);
    port->model().set_reboot_delay_ms(reboot_delay_ms);
    return port;
}

// The environment that puts a child on `bus`, with `extra` NAME=value entries.
inline std::vector<std::string> child_env(const hidbus::EmulatedBus &bus,
                                          std::vector<std::string> extra = {})
{
    std::vector<std::string> env = bus.child_environment();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// `entries` for a demo program, its reboot pauses cut short as on an emulated bus.
inline std::vector<std::string> with_short_pauses(std::vector<std::string> entries)
{
    const std::vector<std::string> shortened = hidbus::short_pause_environment();
    entries.insert(entries.end(), shortened.begin(), shortened.end());
    return entries;
}

// One "key=value" block of the probe's listing.
using ProbeEntry = std::map<std::string, std::string>;

// The value of `key` in `entry`; "(missing)" when the probe did not print it.
inline std::string field(const ProbeEntry &entry, const std::string &key)
{
    const auto it = entry.find(key);
    return it == entry.end() ? "(missing)" : it->second;
}

// The probe's listing: one entry per block, blocks separated by blank lines.
inline std::vector<ProbeEntry> probe_entries(const std::string &out)
{
    std::vector<ProbeEntry> entries;
    std::istringstream lines(out);
    std::string line;
    ProbeEntry entry;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) {
            if (!entry.empty())
                entries.push_back(entry);
            entry.clear();
            continue;
        }
        entry[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!entry.empty())
        entries.push_back(entry);
    return entries;
}

// The kinds of `requests`, in order.
inline std::vector<pellsim::RequestKind> kinds(const std::vector<hidbus::SeenRequest> &requests)
{
    std::vector<pellsim::RequestKind> out;
    for (const auto &seen : requests)
        out.push_back(seen.request.kind);
    return out;
}

inline long long ms_between(hidbus::TimePoint from, hidbus::TimePoint to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Times `needle` stands in `text`.
inline size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Waits until the child's standard output holds `needle` `count` times; false on time-out.
inline bool wait_for_count(const hidbus::ChildProcess &child, const std::string &needle,
                           size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (occurrences(child.out(), needle) < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The verify requests the device received.
inline size_t verifies(const hidbus::EmulatedDevice &device)
{
    size_t count = 0;
    for (const hidbus::SeenRequest &seen : device.requests())
        count += seen.request.kind == pellsim::RequestKind::Verify ? 1 : 0;
    return count;
}

// The child's exit and both its streams, for failure messages.
inline std::string told(const hidbus::ChildProcess &child, const hidbus::ExitStatus &status)
{
    return hidbus::describe(status) + "\nstdout:\n" + child.out() + "stderr:\n" + child.err();
}

// A station record's serial field as the JSON line writes it.
inline std::string serial_field(const std::string &serial)
{
    return "\"serial\":\"" + serial + "\"";
}
