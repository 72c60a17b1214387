// TEMPORARY: replaced by the simulated bus's own answers.
#include "device/usb_identity.h"
#include <cstdio>
int dev_usb_location(const char *, char *out, size_t size)
{
    if (size)
        out[0] = 0;
    return -1;
}
int dev_access_denied(const char *)
{
    return 0;
}
