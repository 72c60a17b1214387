#include "support/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

int32_t log_level = 2;
FILE *logfds[6];

namespace
{

constexpr int max_level = 5;

// Runs ahead of ordinary static initialisers so that code logging from one still finds its
// streams.
struct log_stream_binding {
    log_stream_binding()
    {
        for (FILE *&stream : logfds)
            stream = stderr;
    }
};
__attribute__((init_priority(101))) log_stream_binding bind_log_streams;

int64_t microseconds_between(const struct timeval &from, const struct timeval &to)
{
    // Unsigned arithmetic: an absurd start moment wraps instead of overflowing.
    uint64_t seconds = static_cast<uint64_t>(to.tv_sec) - static_cast<uint64_t>(from.tv_sec);
    uint64_t micros = static_cast<uint64_t>(to.tv_usec) - static_cast<uint64_t>(from.tv_usec);
    return static_cast<int64_t>(seconds * 1000000u + micros);
}

int64_t microseconds_since(const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return microseconds_between(*start, now);
}

} // namespace

void _log(int level, const char *format, ...)
{
    // Levels outside 1..5 have no stream; the bound check also keeps the table index valid.
    if (level < 1 || level > max_level || log_level < level)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(logfds[level], format, args);
    va_end(args);
}

void log_located(int level, const char *function, int line, const char *format, ...)
{
    if (level < 1 || level > max_level || log_level < level)
        return; // nothing to format
    static const char letters[max_level + 1] = {'?', 'E', 'W', 'I', 'D', 'V'};
    char text[1024];
    va_list args;
    va_start(args, format);
    const int needed = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (needed < int(sizeof text)) {
        _log(level, "[%c] %s(%d): %s", letters[level], function, line, needed < 0 ? "" : text);
        return;
    }
    // A long path in a message: format it again into a buffer that holds all of it.
    char *whole = static_cast<char *>(malloc(size_t(needed) + 1));
    va_start(args, format);
    if (whole)
        vsnprintf(whole, size_t(needed) + 1, format, args);
    va_end(args);
    _log(level, "[%c] %s(%d): %s", letters[level], function, line, whole ? whole : text);
    free(whole);
}

void set_loglevel(int level)
{
    log_level = level > max_level ? max_level : level;
}

int64_t time_elapsed_us(const struct timeval *start)
{
    return microseconds_since(start);
}

int time_has_elapsed_us(const struct timeval *start, uint64_t span_us)
{
    // A clock set back behind the start gives a negative span, which counts as elapsed.
    return static_cast<uint64_t>(microseconds_since(start)) >= span_us ? 1 : 0;
}

float tstamp_from_time(int minutes, int seconds, int64_t microseconds)
{
    double stamp = minutes * 100.0 + seconds + static_cast<double>(microseconds) / 1000000.0;
    return static_cast<float>(stamp);
}

float get_tstamp(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t whole_seconds = now.tv_sec;
    struct tm local;
    if (!localtime_r(&whole_seconds, &local))
        return 0.0f;
    return tstamp_from_time(local.tm_min, local.tm_sec, now.tv_usec);
}

void epoch_to_date(int32_t time, char *buf, int size)
{
    if (!buf) {
        PELL_LOG(1, "pointer to string invalid\n");
        return;
    }
    if (size < 30) {
        PELL_LOG(1, "date string not large enough\n");
        return;
    }
    char seconds_text[15];
    snprintf(seconds_text, sizeof seconds_text, "%d", time);
    struct tm broken_down;
    memset(&broken_down, 0, sizeof broken_down);
    strptime(seconds_text, "%s", &broken_down);
    // strftime leaves the buffer undefined when the text does not fit; hand back an empty one.
    if (strftime(buf, static_cast<size_t>(size), "%b %d %H:%M %Y", &broken_down) == 0)
        buf[0] = '\0';
}
