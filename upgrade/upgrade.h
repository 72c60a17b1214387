// The firmware upgrade procedure: image file to a verified, rebooted device.
#pragma once

#include "device/device.h"

#include <cstdint>

// Progress in percent (0..100) and the caller's context, passed back untouched.
typedef void (*progress_cb)(int percent, void *context);

// Takes `handle` over for good: every handle is closed before it returns.
// 0 on success, -9 when the image file cannot be read, -1 on any other failure.
int firmware_upgrade(dev_handle *handle, const char *path, void *context, progress_cb callback);
int _firmware_upgrade(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
                      progress_cb callback);
int doit(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
         progress_cb callback);
int set_flag(dev_handle *handle);
int perf_reset(dev_handle *handle);
int flash_write(uint32_t index, const uint8_t *bytes, uint64_t count, dev_handle *handle);
void print_progress(float done, float total);
