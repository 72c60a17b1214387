// The bootloader's flash geometry: read from its mem reply, checked, and checked against an
// image; and how many pages one flash write request can carry. Internal to the procedure.
#pragma once

#include "cbor/cbor.h"

#include <cstdint>

struct flash_geometry {
    uint32_t pages;
    uint32_t total;
    uint32_t sectors;
    uint32_t app;
    uint32_t page_size;
    uint32_t sector_size;
};

// Reads the "Flash" map of a mem reply at `reply`; -1 (with the console line) when it is missing.
int read_geometry(cbor_decoder *reply, flash_geometry *geometry);
// Derives page and sector size; -1 with a message for a geometry no image can be written to.
int check_geometry(flash_geometry *geometry);
// The geometry at level 5, as the procedure traces it.
void trace_geometry(const flash_geometry *geometry);
// How an image's length fits the geometry.
enum image_fit {
    IMAGE_FITS = 0,
    IMAGE_TOO_LARGE,      // longer than the application area
    IMAGE_NOT_PAGED,      // not a whole number of pages
    IMAGE_PAGE_TOO_LARGE, // one page does not fit into a flash write request
};
// The image's length against the geometry, before the image is read; a refusal is logged.
image_fit check_image_length(const flash_geometry *geometry, uint64_t length);
// Whole pages for the request at page `index`: up to three, fewer when they would not fit.
uint32_t pages_for_request(uint32_t index, uint32_t pages_left, uint32_t page_size);
