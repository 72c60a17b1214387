// Demo only: the simulated Pell x2 moves its reports at USB full speed (one 64-byte report per
// millisecond each way) and takes a flash time for every page, so the demo's progress bar runs
// at a real device's pace. Linked into the demo only, never into the product.
#include "sim/pellsim.h"

#include <QCoreApplication>

namespace
{

// Programming one 128-byte page of the device's flash.
const uint32_t PAGE_WRITE_US = 2000;

void pace_like_a_real_device()
{
    pellsim::first_device().set_usb_full_speed(true, PAGE_WRITE_US);
}

} // namespace

// Before the window exists, so before anything reaches the bus.
Q_COREAPP_STARTUP_FUNCTION(pace_like_a_real_device)
