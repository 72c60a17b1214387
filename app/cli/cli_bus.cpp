/*
 * Lists the devices on the bus, asks them for their versions and narrows the list to those the
 * user means. list_bus takes one snapshot, ask_versions fills in the holder, version or error of
 * its entries in place, and select_devices applies the selector to the same snapshot. Selection
 * either fills the chosen list or gives a reason, which selection_message turns into a sentence.
 * No state is kept between calls: everything travels in the caller's vector of bus_device.
 */
#include "cli_bus.h"

#include "device/device_lock.h"
#include "device/handle_owner.h"
#include "device/requests.h"
#include "support/console.h"
#include "support/safe_text.h"

#include <cstring>
#include <thread>
#include <unistd.h>

namespace
{

// More than anyone plugs into one host; the rest are not listed.
constexpr int max_listed = 64;

// `all` outranks a location, and a location outranks a serial. With an empty selector the last
// comparison would match devices without a serial, so select_devices handles that case before it
// calls this.
bool listing_matches(const dev_listing &listing, const cli_selector &selector)
{
    if (selector.all)
        return true;
    if (!selector.location.empty())
        return selector.location == listing.who.location;
    return selector.serial == listing.who.serial;
}

} // namespace

pid_t other_holder(const dev_listing &listing)
{
    // A lock held by this very process counts as free, so the program does not report itself as
    // the other user.
    const pid_t holder = dev_lock_holder(listing.who.location);
    return holder == getpid() ? 0 : holder;
}

bool list_bus(std::vector<bus_device> *devices)
{
    std::vector<dev_listing> listed(max_listed);
    const int count = dev_list(listed.data(), max_listed);
    // Cleared before the count is checked, so a failed listing leaves an empty vector and not an
    // earlier snapshot.
    devices->clear();
    if (count < 0)
        return false;
    for (int i = 0; i < count; ++i)
        devices->push_back(bus_device{listed[size_t(i)], std::string()});
    return true;
}

// Asks one device for its version, keeping why it could not tell.
static void ask_version(bus_device *device)
{
    dev_error error = dev_error_of(DEV_OK);
    const handle_owner handle(dev_open_identity(&PELL_APP_ID, &device->listing.who, &error));
    if (!handle) {
        // An open can yield no handle and yet no error; it is then recorded as not found, so the
        // failure still has a cause.
        device->error = dev_failed(error) ? error : dev_error_of(DEV_ERR_NOT_FOUND);
        return;
    }
    char text[DEV_VERSION_MAX];
    const dev_version_reply reply = device_version(handle.get(), text, sizeof text);
    if (dev_failed(reply.error))
        device->error = reply.error;
    else if (!reply.has_version) // the listing cannot tell a version it was not given
        device->error = dev_error_of(DEV_ERR_MALFORMED);
    else
        device->version = text;
}

void ask_versions(std::vector<bus_device> *devices)
{
    // All at once: a device that never answers costs one time-out, not one each.
    FILE *trace = console();
    std::vector<std::thread> askers;
    // Holders are looked up for the whole list before the first thread starts; the loop below
    // relies on in_use_by being settled.
    for (bus_device &device : *devices)
        device.in_use_by = other_holder(device.listing);
    // Each thread writes only to its own element, so no lock is needed. The vector must not grow
    // or shrink until the joins below, since the threads hold references into it.
    for (bus_device &device : *devices)
        if (device.listing.mode == DEV_MODE_APP && !device.listing.access_denied &&
            !device.in_use_by)
            askers.emplace_back([&device, trace] {
                console_scope scope(trace);
                ask_version(&device);
            });
    // Joining is required before return: the threads still use the caller's vector, and destroying
    // a joinable std::thread ends the program.
    for (std::thread &asker : askers)
        asker.join();
}

const char *mode_name(int mode)
{
    return mode == DEV_MODE_BOOT ? "bootloader" : "application";
}

// Falls back from location to serial to a fixed text, so the result is never empty.
std::string device_name(const dev_listing &listing)
{
    if (listing.who.location[0])
        return listing.who.location;
    if (listing.who.serial[0])
        return std::string("serial ") + listing.who.serial;
    return "unknown device";
}

std::string device_description(const dev_listing &listing)
{
    char text[DEV_LOCATION_MAX + DEV_SERIAL_MAX + 32];
    dev_identity_describe(&listing.who, text, sizeof text);
    return text;
}

// A device without a location is followed through its reboots by its serial alone: with another
// Pell x2 on the bus that has the same serial, or with no serial at all, it could be mistaken.
static bool untellable(const dev_listing &listing, const std::vector<bus_device> &devices)
{
    if (listing.who.location[0])
        return false;
    // Without location and serial, a device can be followed only if it is alone on the bus.
    if (!listing.who.serial[0])
        return devices.size() > 1;
    // The count includes the listing itself, hence the test for more than one: two devices with
    // serial "A" give 2, and one of them lacking a location is then untellable.
    int same_serial = 0;
    for (const bus_device &device : devices)
        same_serial += strcmp(device.listing.who.serial, listing.who.serial) == 0;
    return same_serial > 1;
}

// Whatever the result other than SELECTED, `chosen` comes back empty, so a caller cannot act on a
// partial choice.
selection_result select_devices(const std::vector<bus_device> &devices,
                                const cli_selector &selector, std::vector<dev_listing> *chosen)
{
    chosen->clear();
    if (devices.empty())
        return SELECT_NONE_ON_BUS;
    // No selector is fine with a single device; with two or more the user has to choose.
    const bool unchosen = !selector.all && selector.location.empty() && selector.serial.empty();
    if (unchosen) {
        if (devices.size() > 1)
            return SELECT_SEVERAL;
        chosen->push_back(devices[0].listing);
        return SELECTED;
    }
    for (const bus_device &device : devices)
        if (listing_matches(device.listing, selector))
            chosen->push_back(device.listing);
    if (chosen->empty())
        return SELECT_NO_MATCH;
    // A serial number need not be unique; upgrading several on the strength of it would surprise.
    if (!selector.serial.empty() && chosen->size() > 1) {
        chosen->clear();
        return SELECT_SERIAL_SHARED;
    }
    for (const dev_listing &listing : *chosen)
        if (selector.all && untellable(listing, devices)) {
            // The loop walks the vector that is cleared here, so the return must follow at once.
            chosen->clear();
            return SELECT_UNTELLABLE;
        }
    return SELECTED;
}

std::string selection_message(selection_result result, const cli_selector &selector, size_t on_bus)
{
    switch (result) {
    case SELECTED:
        return std::string();
    case SELECT_NONE_ON_BUS:
        return "no Pell x2 on the bus";
    case SELECT_SEVERAL:
        return std::to_string(on_bus) +
               " Pell x2 on the bus and none chosen: choose one with --device LOCATION or "
               "--serial SERIAL, or all of them with --all";
    case SELECT_NO_MATCH:
        // Location is tested first, in the same order as listing_matches, so the message names the
        // selector that was really applied.
        if (!selector.location.empty())
            return "no Pell x2 at USB location " + selector.location;
        return "no Pell x2 with serial number " + selector.serial;
    case SELECT_SERIAL_SHARED:
        return "several Pell x2 have serial number " + selector.serial +
               ": choose one with --device LOCATION";
    case SELECT_UNTELLABLE:
        return "a Pell x2 on the bus tells no USB location and its serial number does not set it "
               "apart from the others: it could be mistaken for another after a reboot; upgrade "
               "it alone on the bus";
    }
    // Reached only with a value outside the enumeration, as each enumerator returns above.
    return std::string();
}

void print_candidates(FILE *out, const std::vector<bus_device> &devices)
{
    // The temporary strings from safe_text live until fprintf returns, so their c_str() pointers
    // are valid throughout the call.
    for (const bus_device &device : devices)
        fprintf(out, "  %-16s %-11s %s\n", safe_text(device_name(device.listing)).c_str(),
                mode_name(device.listing.mode),
                device.listing.who.serial[0] ? safe_text(device.listing.who.serial).c_str()
                                             : "(no serial)");
}

std::string permission_fix(void)
{
    return "Install the udev rule that comes with pell-x2-upgrade (70-pell-x2.rules, which the "
           "install puts into /etc/udev/rules.d or /usr/lib/udev/rules.d), reload it and "
           "re-plug the device:\n"
           "  sudo udevadm control --reload-rules && sudo udevadm trigger";
}
