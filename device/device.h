// Finding, opening and closing the Pell x2 through hidapi.
#pragma once

#include "device/device_error.h"

#include <cstddef>
#include <cstdint>
#include <hidapi/hidapi.h>

struct cmd_msg;

// One USB identity to match; iface -1 matches any interface.
struct dev_id {
    uint16_t vid;
    uint16_t pid;
    int32_t iface;
};

enum {
    DEV_MODE_APP = 0,  // application firmware runs
    DEV_MODE_BOOT = 1, // bootloader runs
};

extern const dev_id PELL_BOOT_ID; // 20A0:0007
extern const dev_id PELL_APP_ID;  // 20A0:0008

enum {
    DEV_LOCATION_MAX = 64, // "<bus>-<port>.<port>..." with room to spare
    // A USB string descriptor holds up to 126 UTF-16 units, each at most 3 bytes of UTF-8 (a
    // surrogate pair: 4 bytes for 2 units), plus the terminator.
    DEV_STRING_MAX = 126 * 3 + 1,
    DEV_SERIAL_MAX = DEV_STRING_MAX, // a serial number in UTF-8, whole
    DEV_PATH_MAX = 256,
};

// Who a device is, as far as the host can tell; an empty text is unknown. The location stays
// the same across the device's reboots while it stays in its port; the serial may not be unique.
struct dev_identity {
    char location[DEV_LOCATION_MAX]; // USB bus and port chain, such as "1-4.2"
    char serial[DEV_SERIAL_MAX];
};

// One Pell x2 as the bus lists it, opened or not.
struct dev_listing {
    dev_identity who;
    int32_t mode; // DEV_MODE_APP or DEV_MODE_BOOT
    char path[DEV_PATH_MAX];
    int access_denied; // listed, but this user may not open it (no udev rule, say)
};

// One opened device. Operations are called through their slots with the handle first.
// Released only by its own `close` slot.
struct dev_handle {
    int (*send_packet)(dev_handle *handle, const uint8_t *data, uint32_t len);
    int (*recv_packet)(dev_handle *handle, uint8_t *buf, uint32_t capacity);
    int (*discard)(dev_handle *handle);      // drops input already waiting, without blocking
    int (*unused_slot2)(dev_handle *handle); // unused by the HID transport
    int (*flush)(dev_handle *handle);
    int (*close)(dev_handle *handle);
    int (*send_cmd)(dev_handle *handle, cmd_msg *msg, uint32_t capacity);
    int32_t mode;
    hid_device *dev;
    dev_id *id;           // heap copy of the identity that matched, owned by the handle
    dev_identity who;     // which device this is, recorded when it opened
    dev_error last_error; // why the last operation on it failed; DEV_OK after a success
};

// A new handle on the first device that matches `id` and opens, or null.
dev_handle *dev_open(const dev_id *id);
// The hidapi half of dev_open: finds, opens, reports, fills and drains. 0 or negative.
int hid_dev_open(dev_handle *handle, const dev_id *id);
// A handle on the bootloader if one is attached, else on the application, else null.
dev_handle *usb_init(void);
// Searches for the `mode` identity until one opens or `seconds` pass; null on time-out.
dev_handle *wait_for_device(int mode, int seconds);
// Drains pending input reports (100 ms passes, bounded); 0, or -1 without a device.
int hid_flush(dev_handle *handle);
// Drains, closes and releases the handle; reached through its close slot only.
int hid_dev_close(dev_handle *handle);
// Drops the input reports already waiting, without waiting for more; the number dropped.
int hid_discard_pending(dev_handle *handle);

// Like dev_open, but only a device whose identity matches `who` (see wait_for_identity); on
// failure *error (when given) tells why: not found, ambiguous, no permission, in use, no memory.
dev_handle *dev_open_identity(const dev_id *id, const dev_identity *who, dev_error *error);
// usb_init for the device `who` only (null: any device, as usb_init); on failure *error (when
// given) tells why, as dev_open_identity does.
dev_handle *usb_init_identity(const dev_identity *who, dev_error *error = nullptr);
// wait_for_device for the device `who` only: the same location when it is known, else the same
// serial; with neither known it takes the only candidate and refuses (null at once,
// DEV_ERR_AMBIGUOUS) when several are listed. A device of another identity is never opened. On
// failure *error (when given) tells why: the last search's error, DEV_ERR_NOT_FOUND at the end.
dev_handle *wait_for_identity(int mode, int seconds, const dev_identity *who, dev_error *error);
// Lists every Pell x2 on the bus into `out` (at most `max`); the number listed, or -1.
int dev_list(dev_listing *out, int max);
// 1 when both identities are known and equal in what they tell (location, else serial; two
// serials told must be the same).
int dev_identity_same(const dev_identity *a, const dev_identity *b);
// "1-4.2 (serial PX2-0001)", or what is known of it, into `out`.
void dev_identity_describe(const dev_identity *who, char *out, size_t size);
