// The Linux listing with a pause point between reading the node directories and reading their
// attributes: where a test makes a device leave, as one may at any moment.
#pragma once

#include "device/usb_identity.h"

#include <functional>

// dev_list_nodes, calling `after_scan` (when set) once the nodes are found and before any of
// their attributes is read.
int dev_list_nodes_with(uint16_t vendor_id, std::vector<dev_node> *out,
                        const std::function<void()> &after_scan, const char *only_at = nullptr);
