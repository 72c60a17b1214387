// Why a device operation failed, as a value: kept on the handle (the last one, as hidapi keeps
// its last error) and returned by the exchange, the requests and the wait for a device.
#pragma once

#include <cstddef>
#include <cstdint>

enum dev_error_code {
    DEV_OK = 0,
    DEV_ERR_TIMEOUT,       // no reply within the read time-out
    DEV_ERR_DISCONNECTED,  // a read or write failed: the device is gone
    DEV_ERR_MALFORMED,     // a report or a reply the protocol does not allow
    DEV_ERR_REFUSED,       // the device answered with a negative status
    DEV_ERR_NOT_FOUND,     // no such device on the bus
    DEV_ERR_AMBIGUOUS,     // several devices could be the one wanted
    DEV_ERR_NO_PERMISSION, // listed, but this user may not open it
    DEV_ERR_IN_USE,        // another program holds it
    DEV_ERR_NO_MEMORY,     // out of memory
};

struct dev_error {
    dev_error_code code;
    int32_t status; // DEV_ERR_REFUSED: the status the device answered with
};

// The words of an error, short enough to follow a step's own: "no reply within 10 s".
struct dev_error_words {
    char text[96];
};

// An error of `code` (status 0).
inline dev_error dev_error_of(dev_error_code code)
{
    return dev_error{code, 0};
}
// 1 when `error` is a failure.
inline bool dev_failed(dev_error error)
{
    return error.code != DEV_OK;
}
// The code's stable name for scripts and records: "timeout", "refused", ...; "ok" for DEV_OK.
const char *dev_error_name(dev_error_code code);
// "no reply within 10 s", "refused with status -3", ...; "no error" for DEV_OK.
dev_error_words dev_error_describe(dev_error error);
