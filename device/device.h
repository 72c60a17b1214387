// Finding, opening and closing the Pell x2 through hidapi.
#pragma once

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

// One opened device. Operations are called through their slots with the handle first.
// Released only by its own `close` slot.
struct dev_handle {
    int (*send_packet)(dev_handle *handle, const uint8_t *data, uint32_t len);
    int (*recv_packet)(dev_handle *handle, uint8_t *buf, uint32_t capacity);
    int (*unused_slot1)(dev_handle *handle); // unused by the HID transport
    int (*unused_slot2)(dev_handle *handle); // unused by the HID transport
    int (*flush)(dev_handle *handle);
    int (*close)(dev_handle *handle);
    int (*send_cmd)(dev_handle *handle, cmd_msg *msg, uint32_t capacity);
    int32_t mode;
    hid_device *dev;
    dev_id *id; // heap copy of the identity that matched, owned by the handle
};

dev_handle *dev_open(const dev_id *id);
int hid_dev_open(dev_handle *handle, const dev_id *id);
dev_handle *usb_init(void);
dev_handle *wait_for_device(int mode, int seconds);
int hid_flush(dev_handle *handle);
int hid_dev_close(dev_handle *handle);
