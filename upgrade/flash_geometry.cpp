#include "upgrade/flash_geometry.h"

#include "cbor/cbor_dict.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/console.h"
#include "support/log.h"
#include "support/trace_values.h"

#include <cstdio>
#include <iterator>

namespace
{

constexpr uint32_t MAX_PAGES_PER_REQUEST = 3;
constexpr uint32_t FLASH_WRITE_HEAD_MAX = 32; // room for the CBOR part of a flash write request

// Length of a whole flash write request: its CBOR part, the separator byte and the data.
uint64_t flash_write_request_len(uint32_t index, uint64_t count)
{
    uint8_t head[FLASH_WRITE_HEAD_MAX];
    uint64_t head_len = build_flash_write_request(head, sizeof head, index, count);
    return head_len + 1 + count;
}

bool request_fits(uint32_t index, uint64_t count)
{
    return flash_write_request_len(index, count) <= CMD_BUF_SIZE;
}

} // namespace

// Up to three pages, fewer when a larger page would not fit into one request buffer.
uint32_t pages_for_request(uint32_t index, uint32_t pages_left, uint32_t page_size)
{
    uint32_t pages = pages_left < MAX_PAGES_PER_REQUEST ? pages_left : MAX_PAGES_PER_REQUEST;
    while (pages > 1 && !request_fits(index, uint64_t(pages) * page_size))
        pages--;
    return pages;
}

// Reads the "Flash" map of a mem reply. The cursor stands just after the reply's status.
int read_geometry(cbor_decoder *reply, flash_geometry *geometry)
{
    if (dict_has_value("Flash", reply, reply) < 0) {
        fputs("can't find our dict: Flash\n", console());
        return -1;
    }
    // All four values in one pass over the map.
    static const char *const keys[] = {"Pages", "Total", "Sectors", "App"};
    uint32_t values[std::size(keys)];
    if (dict_has_uints(keys, std::size(keys), reply, values) < 0)
        return -1;
    geometry->pages = values[0];
    geometry->total = values[1];
    geometry->sectors = values[2];
    geometry->app = values[3];
    return 0;
}

// A geometry that cannot be divided into pages and sectors cannot take an image.
int check_geometry(flash_geometry *geometry)
{
    geometry->page_size = geometry->pages ? geometry->total / geometry->pages : 0;
    geometry->sector_size = geometry->sectors ? geometry->total / geometry->sectors : 0;
    if (geometry->page_size == 0 || geometry->sector_size == 0) {
        PELL_LOG_AS(1, "doit", "invalid flash geometry: pages %u, total %u, sectors %u\n",
                    geometry->pages, geometry->total, geometry->sectors);
        return -1;
    }
    // Writes up to App would run past the end of the flash.
    if (geometry->app > geometry->total) {
        PELL_LOG_AS(1, "doit", "invalid flash geometry: app %u larger than total %u\n",
                    geometry->app, geometry->total);
        return -1;
    }
    return 0;
}

void trace_geometry(const flash_geometry *geometry)
{
    const uint32_t free_sectors = geometry->app / geometry->sector_size;
    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_TOTAL, geometry->total),
                       "total: %X\n", geometry->total);
    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_APP, geometry->app), "app: %X\n",
                       geometry->app);
    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_SECTORS, geometry->sectors),
                       "sectors: %X\n", geometry->sectors);
    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_SECTOR_SIZE, geometry->sector_size),
                       "sectors size: %X\n", geometry->sector_size);
    PELL_LOG_VALUES_AS(5, "doit", trace_values_of(TRACE_FLASH_FREE_SECTORS, free_sectors),
                       "free sectors: %X\n", free_sectors);
}

// The image's length against the geometry; made before the image is read.
image_fit check_image_length(const flash_geometry *geometry, uint64_t length)
{
    if (geometry->app < length) {
        PELL_LOG_AS(1, "doit", "App wont fit: Application: %llu > Free Space %u\n",
                    (unsigned long long)length, geometry->app);
        return IMAGE_TOO_LARGE;
    }
    if (length % geometry->page_size != 0) {
        PELL_LOG_VALUES_AS(1, "doit", trace_values_of(TRACE_IMAGE_NOT_PAGED, geometry->page_size),
                           "invalid image length, not a multiple of %d [%x]\n",
                           int(geometry->page_size), geometry->page_size);
        return IMAGE_NOT_PAGED;
    }
    // The last request has the largest page index, so if one page fits there it fits anywhere.
    uint32_t page_count = uint32_t(length / geometry->page_size);
    if (page_count && !request_fits(page_count - 1, geometry->page_size)) {
        PELL_LOG_AS(1, "doit", "flash page of %u bytes does not fit into a request of %d bytes\n",
                    geometry->page_size, int(CMD_BUF_SIZE));
        return IMAGE_PAGE_TOO_LARGE;
    }
    return IMAGE_FITS;
}
