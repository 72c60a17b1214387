// Console-trace lines whose numbers a reader takes as hexadecimal, told as values as well as in
// words: a front end may word them its own way (the command line marks them 0x) without reading
// the core's text back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Which line; its values in the order its words name them.
enum trace_value_kind {
    TRACE_DEVICE_TYPE,        // vendor id, product id of the device opened
    TRACE_DEVICE_RELEASE,     // the device's release number
    TRACE_DEVICE_NOT_FOUND,   // vendor id, product id looked for
    TRACE_FLASH_TOTAL,        // bytes of flash
    TRACE_FLASH_APP,          // bytes of the application area
    TRACE_FLASH_SECTORS,      // sectors of flash
    TRACE_FLASH_SECTOR_SIZE,  // bytes per sector
    TRACE_FLASH_FREE_SECTORS, // sectors of the application area
    TRACE_IMAGE_NOT_PAGED,    // the page size an image length is no multiple of
};

struct trace_values {
    trace_value_kind kind;
    uint32_t value[2];
};

// Words the line of `values` into `text` (zero-terminated, with its line end); false leaves the
// core's own words. Called on the thread that writes the line; a log line keeps its prefix.
typedef bool (*trace_words_hook)(const trace_values *values, char *text, size_t size);

// The values of one line.
inline trace_values trace_values_of(trace_value_kind kind, uint32_t first, uint32_t second = 0)
{
    return trace_values{kind, {first, second}};
}

// Sets the hook for the whole process; null: the core's own words.
void set_trace_words_hook(trace_words_hook hook);

// Writes the line of `values` on `out`: in the hook's words when it gives some, else `format`.
void trace_values_line(FILE *out, trace_values values, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// log_located for the line of `values`: in the hook's words when it gives some, else `format`.
void log_values_located(int level, const char *function, int line, trace_values values,
                        const char *format, ...) __attribute__((format(printf, 5, 6)));

// PELL_LOG_AS for a line that carries values.
#define PELL_LOG_VALUES_AS(level, function, values, ...)                                           \
    log_values_located((level), (function), __LINE__, (values), __VA_ARGS__)
