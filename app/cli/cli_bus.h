// The Pell x2 devices on the bus as the command line sees them: listed, asked for their
// version, chosen by the user's selector.
#pragma once

#include "cli_options.h"
#include "device/device.h"

#include <cstdio>
#include <sys/types.h>
#include <string>
#include <vector>


// One listed device and, when asked, its firmware version.
struct bus_device {
    dev_listing listing;
    std::string version; // empty: not asked, a bootloader, or no answer
    pid_t in_use_by = 0; // the other process that holds its lock, once looked at; 0: none
    dev_error error = dev_error_of(DEV_OK); // why the version could not be told, when asked
};

// The other process that holds the lock of the device, 0 when none does; only looks.
pid_t other_holder(const dev_listing &listing);
// Every Pell x2 on the bus; false when the bus cannot be listed.
bool list_bus(std::vector<bus_device> *devices);
// Fills in the version of every listed device in application mode that may be opened, asking
// them all at once; a device whose lock another process holds is only marked, never asked.
void ask_versions(std::vector<bus_device> *devices);

// "application" or "bootloader".
const char *mode_name(int mode);
// The device's location, or what else tells it, for one column.
std::string device_name(const dev_listing &listing);
// "1-4.2 (serial PX2-0001)", or what is known of it, for a sentence.
std::string device_description(const dev_listing &listing);

// Why a selection chose nothing; SELECTED when it chose.
enum selection_result {
    SELECTED,
    SELECT_NONE_ON_BUS,   // no Pell x2 at all
    SELECT_SEVERAL,       // several on the bus and no selector
    SELECT_NO_MATCH,      // --device or --serial matched none
    SELECT_SERIAL_SHARED, // --serial matched several
    SELECT_UNTELLABLE,    // --all with devices that could not be told apart after a reboot
};

// The devices `selector` picks out of `devices`, in bus order, into `chosen`.
selection_result select_devices(const std::vector<bus_device> &devices,
                                const cli_selector &selector, std::vector<dev_listing> *chosen);
// A line for the user on why nothing was chosen and how to choose.
std::string selection_message(selection_result result, const cli_selector &selector, size_t on_bus);
// Writes one indented line per device: location, mode, serial.
void print_candidates(FILE *out, const std::vector<bus_device> &devices);

// What to do when a listed device may not be opened: install and reload the udev rule.
std::string permission_fix(void);
