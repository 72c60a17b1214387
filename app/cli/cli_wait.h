// upgrade --wait: the bus listed again on each hot-plug event until the selector chooses.
#pragma once

#include "cli_bus.h"

#include <vector>

enum wait_result {
    WAIT_CHOSEN,      // the selection is no longer "none there": see `selection`
    WAIT_TIMED_OUT,   // nothing came in time
    WAIT_INTERRUPTED, // a signal ended the wait
    WAIT_UNWATCHABLE, // the bus could not be watched or listed
};

// Lists the bus into `devices` and selects into `chosen` as select_devices does, again on each
// hot-plug event while nothing matches, for at most `seconds` (infinity: without end); a signal
// recorded by cli_signals ends the wait. `selection` gets the last selection's result.
wait_result wait_for_selection(const cli_selector &selector, double seconds,
                               std::vector<bus_device> *devices,
                               std::vector<dev_listing> *chosen, selection_result *selection);
