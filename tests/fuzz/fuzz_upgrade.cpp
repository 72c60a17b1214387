// The device side of a whole upgrade, scripted by the fuzzer's bytes (format in
// device_harness.cpp): every input must leave the upgrade within its bounds, with every handle
// closed, the other devices untouched and no success that the device did not earn. A broken
// promise is named on standard error, then the target traps so that libFuzzer keeps the input.
#include "device_harness.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const device_fuzz::Outcome outcome =
        device_fuzz::run_upgrade(device_fuzz::decode_script(data, size));
    if (!outcome.violation.empty()) {
        std::fprintf(stderr, "fuzz_upgrade: %s\n", outcome.violation.c_str());
        __builtin_trap();
    }
    return 0;
}
