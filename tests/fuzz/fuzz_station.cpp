// The station over a bus whose life the fuzzer's bytes script (format in station_harness.cpp):
// every input must leave the station serving each plug-in at most once, with one record for
// each plug-in it took, no request outside a job or into another program's lock, and totals, a
// log and an exit status that match its records. A broken promise is named on standard error,
// then the target traps so that libFuzzer keeps the input.
#include "station_harness.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const station_fuzz::Outcome outcome = station_fuzz::run_station(data, size);
    if (!outcome.violation.empty()) {
        std::fprintf(stderr, "fuzz_station: %s\n", outcome.violation.c_str());
        __builtin_trap();
    }
    return 0;
}
