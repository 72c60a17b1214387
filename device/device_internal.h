// Helpers shared by the discovery files of the device link; not for other layers.
#pragma once

#include "device/device.h"
#include "device/usb_identity.h"

// One listed node matches `id` (vendor, product and, unless -1, interface).
bool node_matches(const dev_node *node, const dev_id *id);
// The node is a Pell x2, in either of its modes.
bool node_is_pell(const dev_node *node);
// Something of the identity is known: a location or a serial.
bool identity_known(const dev_identity *who);
// `seen` is the device `wanted` names: same location when known, else same serial, else any;
// never one that tells another serial than `wanted` does.
bool identity_matches(const dev_identity *wanted, const dev_identity *seen);
