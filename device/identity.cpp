// Who a listed device is, and the list of every Pell x2 (from the platform's listing).
#include "device/device.h"
#include "device/device_internal.h"
#include "device/usb_identity.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

int32_t mode_of(const dev_node *node)
{
    return node->product_id == PELL_BOOT_ID.pid ? DEV_MODE_BOOT : DEV_MODE_APP;
}

// A device with several HID interfaces is listed once per interface: one entry per device.
bool listed_already(const dev_listing *listed, int count, const dev_identity *who, int32_t mode)
{
    if (!who->location[0])
        return false;
    for (int i = 0; i < count; ++i)
        if (listed[i].mode == mode && strcmp(listed[i].who.location, who->location) == 0)
            return true;
    return false;
}

} // namespace

bool node_matches(const dev_node *node, const dev_id *id)
{
    return node->vendor_id == id->vid && node->product_id == id->pid &&
           (id->iface == -1 || node->interface_number == id->iface);
}

bool node_is_pell(const dev_node *node)
{
    return node_matches(node, &PELL_BOOT_ID) || node_matches(node, &PELL_APP_ID);
}

bool identity_known(const dev_identity *who)
{
    return who->location[0] || who->serial[0];
}

bool identity_matches(const dev_identity *wanted, const dev_identity *seen)
{
    // Another serial at the port is another device, plugged in since: a side without a serial
    // cannot tell.
    if (wanted->serial[0] && seen->serial[0] && strcmp(wanted->serial, seen->serial) != 0)
        return false;
    if (wanted->location[0])
        return strcmp(wanted->location, seen->location) == 0;
    // A device that tells its location is not one whose location could not be told.
    if (seen->location[0])
        return false;
    if (wanted->serial[0])
        return strcmp(wanted->serial, seen->serial) == 0;
    return true; // nothing known: any candidate, if it is the only one
}

int dev_identity_same(const dev_identity *a, const dev_identity *b)
{
    if (!a || !b || !identity_known(a))
        return 0;
    return identity_matches(a, b) ? 1 : 0;
}

void dev_identity_describe(const dev_identity *who, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    const char *location = who && who->location[0] ? who->location : "unknown location";
    if (who && who->serial[0])
        snprintf(out, size, "%s (serial %s)", location, who->serial);
    else
        snprintf(out, size, "%s", location);
}

int dev_list(dev_listing *out, int max)
{
    if (!out || max < 0)
        return -1;
    std::vector<dev_node> nodes;
    if (dev_list_nodes(PELL_APP_ID.vid, &nodes) < 0)
        return -1;
    int count = 0;
    for (const dev_node &node : nodes) {
        if (count >= max)
            break;
        if (!node_is_pell(&node) || listed_already(out, count, &node.who, mode_of(&node)))
            continue;
        dev_listing &item = out[count++];
        item = dev_listing{};
        item.who = node.who;
        item.mode = mode_of(&node);
        snprintf(item.path, sizeof item.path, "%s", node.path);
        item.access_denied = dev_access_denied(node.path);
    }
    return count;
}
