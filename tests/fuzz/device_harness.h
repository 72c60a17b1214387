// One whole firmware upgrade against a simulated Pell x2 whose reads are scripted: the script
// says which input reports, time-outs, read errors, disconnects and re-enumerations the host
// meets. Whatever it says, the upgrade must return within its bounds, close every handle, leave
// the other devices on the bus alone and report success only for a device really upgraded.
// Shared by the fuzz target and by the test that replays the committed inputs.
#pragma once

#include "sim/pellsim.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace device_fuzz
{

// What one run did.
struct Outcome {
    int result = 0;        // firmware_upgrade's
    std::string violation; // the first promise broken; empty when every one held
};

// The script that fuzz input stands for; any bytes make a valid script (format in the .cpp).
std::vector<pellsim::ScriptStep> decode_script(const uint8_t *data, size_t size);
// Bytes that decode_script turns back into `steps`.
std::vector<uint8_t> encode_script(const std::vector<pellsim::ScriptStep> &steps);
// Upgrades the scripted device with the harness's image, then checks the promises. Turns the
// tool's log off for good and its console trace off during the run.
Outcome run_upgrade(const std::vector<pellsim::ScriptStep> &script);
// What the scripted device of the last run received and what its reads played.
struct Record {
    std::vector<pellsim::Request> requests;
    std::vector<pellsim::PlayedStep> played;
};
Record last_record();

} // namespace device_fuzz
