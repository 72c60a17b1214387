/*
 * Turns a failure into text in two forms: a phrase for people, built from the whole error, and a
 * fixed name, chosen from the code alone. Neither switch has a default, so a code outside the
 * enumeration reaches the fallback after it.
 */
#include "device/device_error.h"

#include "device/hid_packet.h"

#include <cstdio>

dev_error_words dev_error_describe(dev_error error)
{
    // The text is returned by value, so a pointer into it is good only while the caller's copy
    // lives.
    dev_error_words words = {};
    const char *fixed = nullptr;
    switch (error.code) {
    case DEV_OK:
        fixed = "no error";
        break;
    case DEV_ERR_TIMEOUT:
        // Integer division drops part seconds: 2500 ms would read as 2 s.
        snprintf(words.text, sizeof words.text, "no reply within %d s",
                 int(HID_READ_TIMEOUT_MS / 1000));
        return words;
    case DEV_ERR_DISCONNECTED:
        fixed = "disconnected";
        break;
    case DEV_ERR_MALFORMED:
        fixed = "malformed report";
        break;
    case DEV_ERR_REFUSED:
        snprintf(words.text, sizeof words.text, "refused with status %d", int(error.status));
        return words;
    case DEV_ERR_NOT_FOUND:
        fixed = "not found";
        break;
    case DEV_ERR_AMBIGUOUS:
        fixed = "several devices on the bus and none known by location or serial";
        break;
    case DEV_ERR_NO_PERMISSION:
        fixed = "no permission to open it";
        break;
    case DEV_ERR_IN_USE:
        fixed = "in use by another program";
        break;
    case DEV_ERR_NO_MEMORY:
        fixed = "out of memory";
        break;
    }
    // The longest fixed phrase has 63 characters; snprintf would cut anything beyond 95.
    snprintf(words.text, sizeof words.text, "%s", fixed ? fixed : "unknown error");
    return words;
}

// Returns string literals, which stay valid and must not be freed.
const char *dev_error_name(dev_error_code code)
{
    switch (code) {
    case DEV_OK:
        return "ok";
    case DEV_ERR_TIMEOUT:
        return "timeout";
    case DEV_ERR_DISCONNECTED:
        return "disconnected";
    case DEV_ERR_MALFORMED:
        return "malformed";
    case DEV_ERR_REFUSED:
        return "refused";
    case DEV_ERR_NOT_FOUND:
        return "not_found";
    case DEV_ERR_AMBIGUOUS:
        return "ambiguous";
    case DEV_ERR_NO_PERMISSION:
        return "no_permission";
    case DEV_ERR_IN_USE:
        return "in_use";
    case DEV_ERR_NO_MEMORY:
        return "no_memory";
    }
    return "unknown";
}
