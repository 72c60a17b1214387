// The core's hexadecimal trace lines, worded by the front end's hook when it has one.
#include "support/trace_values.h"

#include "support/log.h"

#include <atomic>
#include <cstdarg>

namespace
{

// Set by a front end before its threads start and cleared after they end; atomic all the same,
// as every thread that traces reads it.
std::atomic<trace_words_hook> words_hook{nullptr};

// Long enough for every line of trace_value_kind.
constexpr size_t words_max = 160;

bool hooked_words(const trace_values &values, char (&text)[words_max])
{
    const trace_words_hook hook = words_hook.load();
    return hook && hook(&values, text, sizeof text);
}

} // namespace

void set_trace_words_hook(trace_words_hook hook)
{
    words_hook.store(hook);
}

void trace_values_line(FILE *out, trace_values values, const char *format, ...)
{
    char text[words_max];
    if (hooked_words(values, text)) {
        fputs(text, out);
        return;
    }
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
}

void log_values_located(int level, const char *function, int line, trace_values values,
                        const char *format, ...)
{
    if (level < 1 || level > 5 || log_level < level)
        return; // the hook is not asked for a line nobody sees
    char text[words_max];
    if (hooked_words(values, text)) {
        log_located(level, function, line, "%s", text);
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_located(level, function, line, "%s", text);
}
