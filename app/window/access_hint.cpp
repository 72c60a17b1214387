/*
 * Scans one bus listing for a device flagged as access-denied and, separately, logs how to gain
 * that access. No state is kept here, so limiting how often the hint appears falls to the caller.
 */
#include "access_hint.h"

#include "support/log.h"

namespace
{

// More Pell x2 than anyone plugs in at once; a denied one past these goes unnoticed.
constexpr int MAX_LISTED = 16;

} // namespace

// `*denied` is written only when the result is true; after false it holds whatever the caller left
// there.
bool find_denied_device(dev_listing *denied)
{
    dev_listing listed[MAX_LISTED];
    const int count = dev_list(listed, MAX_LISTED);
    for (int i = 0; i < count; ++i) {
        if (listed[i].access_denied) {
            *denied = listed[i];
            return true;
        }
    }
    return false;
}

void write_access_hint(const dev_listing *denied)
{
    // Room for a location and a serial at their maximum sizes, plus 32 bytes.
    char who[DEV_LOCATION_MAX + DEV_SERIAL_MAX + 32];
    dev_identity_describe(&denied->who, who, sizeof who);
    _log(1,
         "[E] %s(%d): a Pell x2 is on the bus at %s, %s, but this user may not open it: the udev "
         "rule 70-pell-x2.rules is not installed or not loaded. Install and load it, then "
         "re-plug the device:\n"
         "    sudo cp packaging/70-pell-x2.rules /etc/udev/rules.d/  "
         "(from the source tree; or reinstall the package, which ships it)\n"
         "    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
         __func__, __LINE__, who, denied->path);
}
