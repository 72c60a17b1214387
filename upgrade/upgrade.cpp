// The firmware upgrade procedure: reboot into the bootloader, check the image against the flash
// geometry, write it a few pages per request, verify, reboot into the application, mark it done.
#include "upgrade.h"

#include "cbor/cbor_dict.h"
#include "device/hid_packet.h"
#include "device/requests.h"
#include "support/file_util.h"
#include "support/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace
{

constexpr uint32_t MAX_PAGES_PER_REQUEST = 3;
constexpr uint64_t REBOOT_PAUSE_US = 2000000;
constexpr long REBOOT_PAUSE_STEP_NS = 10000000; // sleep in short steps rather than spin a core
constexpr int BOOTLOADER_WAIT_S = 5;
constexpr int APPLICATION_WAIT_S = 10;
constexpr uint32_t FLASH_WRITE_HEAD_MAX = 32; // room for the CBOR part of a flash write request

struct flash_geometry {
    uint32_t pages;
    uint32_t total;
    uint32_t sectors;
    uint32_t app;
    uint32_t page_size;
    uint32_t sector_size;
};

void close_handle(dev_handle *handle)
{
    handle->close(handle);
}

// Sends a request whose reply carries nothing but its status.
int send_simple_request(dev_handle *handle, request_builder build)
{
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    return send_request(handle, build, buf, &msg);
}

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

// Up to three pages, fewer when a larger page would not fit into one request buffer.
uint32_t pages_for_request(uint32_t index, uint32_t pages_left, uint32_t page_size)
{
    uint32_t pages = pages_left < MAX_PAGES_PER_REQUEST ? pages_left : MAX_PAGES_PER_REQUEST;
    while (pages > 1 && !request_fits(index, uint64_t(pages) * page_size))
        pages--;
    return pages;
}

int percent_of(float done, float total)
{
    if (!(total > 0.0f))
        return 100; // nothing to do counts as complete
    float percent = done / total * 100.0f;
    if (!(percent > 0.0f))
        return 0;
    if (percent >= 100.0f)
        return 100;
    return int(percent);
}

void report_progress(uint32_t done, uint32_t total, void *context, progress_cb callback)
{
    print_progress(float(done), float(total));
    if (callback)
        callback(percent_of(float(done), float(total)), context);
}

void pause_until_elapsed(const struct timeval *start, uint64_t span_us)
{
    const struct timespec step = {0, REBOOT_PAUSE_STEP_NS};
    while (!time_has_elapsed_us(start, span_us))
        nanosleep(&step, nullptr);
}

// Reads the "Flash" map of a mem reply. The cursor stands just after the reply's status.
int read_geometry(cbor_decoder *reply, flash_geometry *geometry)
{
    if (dict_has_value("Flash", reply, reply) < 0) {
        puts("can't find our dict: Flash");
        return -1;
    }
    if (dict_has_uint("Pages", reply, &geometry->pages) < 0 ||
        dict_has_uint("Total", reply, &geometry->total) < 0 ||
        dict_has_uint("Sectors", reply, &geometry->sectors) < 0 ||
        dict_has_uint("App", reply, &geometry->app) < 0)
        return -1;
    return 0;
}

// A geometry that cannot be divided into pages and sectors cannot take an image.
int check_geometry(flash_geometry *geometry)
{
    geometry->page_size = geometry->pages ? geometry->total / geometry->pages : 0;
    geometry->sector_size = geometry->sectors ? geometry->total / geometry->sectors : 0;
    if (geometry->page_size == 0 || geometry->sector_size == 0) {
        _log(1, "[E] %s(%d): invalid flash geometry: pages %u, total %u, sectors %u\n", "doit",
             __LINE__, geometry->pages, geometry->total, geometry->sectors);
        return -1;
    }
    return 0;
}

void trace_geometry(const flash_geometry *geometry)
{
    _log(5, "[V] %s(%d): total: %X\n", "doit", __LINE__, geometry->total);
    _log(5, "[V] %s(%d): app: %X\n", "doit", __LINE__, geometry->app);
    _log(5, "[V] %s(%d): sectors: %X\n", "doit", __LINE__, geometry->sectors);
    _log(5, "[V] %s(%d): sectors size: %X\n", "doit", __LINE__, geometry->sector_size);
    _log(5, "[V] %s(%d): free sectors: %X\n", "doit", __LINE__,
         geometry->app / geometry->sector_size);
}

int check_image(const flash_geometry *geometry, const uint8_t *image, uint64_t length)
{
    if (geometry->app < length) {
        _log(1, "[E] %s(%d): App wont fit: Application: %d > Free Space %d\n", "doit", __LINE__,
             int(uint32_t(length)), int(geometry->app));
        return -1;
    }
    if (length % geometry->page_size != 0) {
        _log(1, "[E] %s(%d): invalid image length, not a multiple of %d [%x]\n", "doit", __LINE__,
             int(geometry->page_size), geometry->page_size);
        return -1;
    }
    if (!image && length) {
        _log(1, "[E] %s(%d): no image\n", "doit", __LINE__);
        return -1;
    }
    // The last request has the largest page index, so if one page fits there it fits anywhere.
    uint32_t page_count = uint32_t(length / geometry->page_size);
    if (page_count && !request_fits(page_count - 1, geometry->page_size)) {
        _log(1, "[E] %s(%d): flash page of %u bytes does not fit into a request of %d bytes\n",
             "doit", __LINE__, geometry->page_size, int(CMD_BUF_SIZE));
        return -1;
    }
    return 0;
}

int write_pages(dev_handle *handle, const uint8_t *image, uint32_t page_count, uint32_t page_size,
                void *context, progress_cb callback)
{
    uint32_t pages_left = page_count;
    while (pages_left) {
        uint32_t done = page_count - pages_left;
        report_progress(done, page_count, context, callback);
        uint32_t pages = pages_for_request(done, pages_left, page_size);
        if (flash_write(done, image + uint64_t(done) * page_size, uint64_t(pages) * page_size,
                        handle) < 0) {
            _log(1, "[E] %s(%d): Upgrade failed\n", "doit", __LINE__);
            return -1;
        }
        pages_left -= pages;
    }
    report_progress(page_count, page_count, context, callback);
    fputs("\n", stdout);
    return 0;
}

// Makes sure the device runs its bootloader. Returns the handle to go on with, or null after a
// failure, in which case no handle is left open.
dev_handle *enter_bootloader(dev_handle *handle, const char *caller)
{
    if (!handle) {
        _log(1, "[E] %s(%d): no device\n", caller, __LINE__);
        return nullptr;
    }
    if (handle->mode == DEV_MODE_BOOT)
        return handle;
    _log(1, "[E] %s(%d): device not in bootloader\n", caller, __LINE__);
    if (perf_reset(handle) < 0) {
        _log(1, "[E] %s(%d): Unable to reboot device\n", caller, __LINE__);
        close_handle(handle);
        return nullptr;
    }
    dev_handle *boot = wait_for_device(DEV_MODE_BOOT, BOOTLOADER_WAIT_S);
    if (!boot)
        _log(1, "[E] %s(%d): bootloader not detected\n", caller, __LINE__);
    return boot;
}

int report_outcome(int result)
{
    puts(result < 0 ? "Upgrade Failed" : "Upgrade Successfull");
    fflush(stdout);
    return result < 0 ? -1 : 0;
}

} // namespace

int firmware_upgrade(dev_handle *handle, const char *path, void *context, progress_cb callback)
{
    handle = enter_bootloader(handle, __func__);
    if (!handle)
        return -1;
    if (!path) {
        _log(1, "[E] %s(%d): specify a file\n", __func__, __LINE__);
        close_handle(handle);
        return -1;
    }
    uint8_t *image = nullptr;
    int64_t length = file_to_buf(path, &image, "rb");
    if (length < 0) {
        _log(1, "[E] %s(%d): could not open input file\n", __func__, __LINE__);
        close_handle(handle);
        return -9;
    }
    int result = doit(handle, image, uint64_t(length), context, callback);
    free(image);
    return report_outcome(result);
}

int _firmware_upgrade(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
                      progress_cb callback)
{
    handle = enter_bootloader(handle, __func__);
    if (!handle)
        return -1;
    return report_outcome(doit(handle, image, length, context, callback));
}

int doit(dev_handle *handle, const uint8_t *image, uint64_t length, void *context,
         progress_cb callback)
{
    if (!handle) {
        _log(1, "[E] %s(%d): no device\n", __func__, __LINE__);
        return -1;
    }
    uint8_t buf[CMD_BUF_SIZE];
    cmd_msg msg;
    if (send_request(handle, build_mem_query, buf, &msg) < 0) {
        _log(1, "[E] %s(%d): can't talk to device\n", __func__, __LINE__);
        // A reply that failed (a negative status, say) may still hold a "Flash" map; never
        // write on the strength of it.
        msg.dec = cbor_decoder{};
    }

    flash_geometry geometry = {};
    if (read_geometry(&msg.dec, &geometry) < 0 || check_geometry(&geometry) < 0) {
        close_handle(handle);
        return -1;
    }
    trace_geometry(&geometry);
    if (check_image(&geometry, image, length) < 0) {
        close_handle(handle);
        return -1;
    }

    puts("Uploading Firmware");
    uint32_t page_count = uint32_t(length / geometry.page_size);
    if (write_pages(handle, image, page_count, geometry.page_size, context, callback) < 0) {
        close_handle(handle);
        return -1;
    }

    if (send_simple_request(handle, build_verify_request) < 0) {
        _log(1, "[E] %s(%d): Firmware verification failed\n", __func__, __LINE__);
        close_handle(handle);
        return -1;
    }
    if (perf_reset(handle) < 0) {
        _log(1, "[E] %s(%d): Unable to reboot device\n", __func__, __LINE__);
        close_handle(handle);
        return -1;
    }
    // perf_reset closed the bootloader handle; from here only the application handle counts.
    dev_handle *app = wait_for_device(DEV_MODE_APP, APPLICATION_WAIT_S);
    if (!app) {
        _log(1, "[E] %s(%d): Device not found\n", __func__, __LINE__);
        return -1;
    }
    if (set_flag(app) < 0) {
        _log(1, "[E] %s(%d): Unable to set flag\n", __func__, __LINE__);
        close_handle(app);
        return -1;
    }
    puts("Setting Flag");
    close_handle(app);
    return 0;
}

int set_flag(dev_handle *handle)
{
    if (send_simple_request(handle, build_done_request) < 0) {
        _log(1, "[E] %s(%d): could not reset device\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int perf_reset(dev_handle *handle)
{
    if (send_simple_request(handle, build_reset_request) < 0) {
        _log(1, "[E] %s(%d): could not reset device\n", __func__, __LINE__);
        return -1;
    }
    // The device is rebooting and leaves the bus: this handle is dead from here on.
    close_handle(handle);
    struct timeval start;
    gettimeofday(&start, nullptr);
    fputs("Waiting for Device to Reboot...", stdout);
    fflush(stdout);
    pause_until_elapsed(&start, REBOOT_PAUSE_US);
    puts("Done");
    fflush(stdout);
    return 0;
}

int flash_write(uint32_t index, const uint8_t *bytes, uint64_t count, dev_handle *handle)
{
    uint8_t buf[CMD_BUF_SIZE];
    memset(buf, 0xFF, sizeof buf);
    uint64_t head_len = build_flash_write_request(buf, CMD_BUF_SIZE, index, count);
    // Tested apart first so that a huge count cannot wrap the sum around.
    if (count > CMD_BUF_SIZE || head_len + 1 + count > CMD_BUF_SIZE) {
        _log(1, "[E] %s(%d): %llu bytes do not fit into a request of %d bytes\n", __func__,
             __LINE__, (unsigned long long)count, int(CMD_BUF_SIZE));
        return -1;
    }
    uint64_t len = head_len + 1 + count;
    // buf[head_len] keeps its 0xFF: the separator between the CBOR part and the data.
    if (count)
        memcpy(buf + head_len + 1, bytes, count);
    cmd_msg msg = {};
    msg.buf = buf;
    msg.len = uint32_t(len);
    return handle->send_cmd(handle, &msg, CMD_BUF_SIZE);
}

void print_progress(float done, float total)
{
    int percent = percent_of(done, total);
    double bar = percent / 2.5;
    int filled = bar > 0 ? int(std::ceil(bar)) : 0;

    char line[64];
    int pos = 0;
    line[pos++] = '[';
    for (int i = 0; i < filled; i++)
        line[pos++] = '=';
    line[pos++] = '>';
    for (int i = filled; i < 40; i++)
        line[pos++] = ' ';
    snprintf(line + pos, sizeof line - pos, "] %d%%\r", percent);
    fputs(line, stdout);
    fflush(stdout);
}
