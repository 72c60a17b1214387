// The station over a simulated bus whose life the input scripts: devices plugged in and pulled
// at three ports, devices that reset themselves after their job, contacts that flap, silent and
// faulty devices, another program holding a port's lock, a log that refuses records for a
// while, and the stop. The station and its jobs run in lockstep on a virtual clock, so one input
// is one run. Whatever the script says, the station must serve each plug-in at most once, give
// every plug-in it took one record, send nothing to a device outside its job nor to one another
// program holds, and end with totals, a log and an exit status that match its records. Shared by
// the fuzz target and by the test that replays the committed inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace station_fuzz
{

// What one run did.
struct Outcome {
    int status = 0;        // the exit status the command would end with
    size_t jobs = 0;       // jobs the station started
    size_t records = 0;    // records it kept, jobs' and others'
    int upgraded = 0;      // of them
    std::string violation; // the first promise broken; empty when every one held
};

// Runs the station over the bus the input scripts (any bytes make a script; format in the .cpp)
// and checks its promises. Turns the tool's log off for good.
Outcome run_station(const uint8_t *data, size_t size);

} // namespace station_fuzz
