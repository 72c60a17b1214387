// Helpers shared by the discovery files of the device link; not for other layers.
#pragma once

#include "device/device.h"

#include <cstddef>

// One entry of a hidapi list matches `id` (vendor, product and, unless -1, interface).
bool entry_matches(const hid_device_info *entry, const dev_id *id);
// The entry's location (from the platform lookup) and serial number.
void entry_identity(const hid_device_info *entry, dev_identity *who);
// Something of the identity is known: a location or a serial.
bool identity_known(const dev_identity *who);
// `seen` is the device `wanted` names: same location when known, else same serial, else any.
bool identity_matches(const dev_identity *wanted, const dev_identity *seen);
// A wide hidapi text as UTF-8, zero-terminated and cut to fit `size`.
void wide_to_utf8(const wchar_t *text, char *out, size_t size);
