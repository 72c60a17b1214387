// The simulated Pell x2 behind a ModelPort. The simulator keeps one device in global state, so
// only one of these may exist at a time; configure the simulator (pellsim::reset(), reboot
// delay, ...) before the port is put on a bus.
#pragma once

#include "harness/model_port.h"

#include <memory>

namespace hidbus
{

// The port over the process's simulated Pell x2.
std::unique_ptr<ModelPort> simulated_pell();

} // namespace hidbus
