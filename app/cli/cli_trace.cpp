/*
 * Turns the raw trace into the text shown under -v. A write to the sink's stream reaches
 * write_piece on the writing thread, goes under the mutex into the filter, and whatever complete
 * text comes out is written and flushed at once. While such a sink lives, the core's six log
 * streams and the trace words hook lead here; its destructor detaches both before it shows the
 * held-back rest and closes the stream.
 */
#include "cli_trace.h"

#include "support/log.h"

namespace
{

// The core's words for each kind, with 0x before every hexadecimal value; snprintf's count.
int write_marked(const trace_values &values, char *text, size_t size)
{
    const uint32_t first = values.value[0];
    const uint32_t second = values.value[1];
    switch (values.kind) {
    case TRACE_DEVICE_TYPE:
        return snprintf(text, size, "  type: 0x%04x 0x%04x\n", first, second);
    case TRACE_DEVICE_RELEASE:
        return snprintf(text, size, "  Release:      0x%x\n", first);
    case TRACE_DEVICE_NOT_FOUND:
        return snprintf(text, size, "Device 0x%X:0x%X not found\n", first, second);
    case TRACE_FLASH_TOTAL:
        return snprintf(text, size, "total: 0x%X\n", first);
    case TRACE_FLASH_APP:
        return snprintf(text, size, "app: 0x%X\n", first);
    case TRACE_FLASH_SECTORS:
        return snprintf(text, size, "sectors: 0x%X\n", first);
    case TRACE_FLASH_SECTOR_SIZE:
        return snprintf(text, size, "sectors size: 0x%X\n", first);
    case TRACE_FLASH_FREE_SECTORS:
        return snprintf(text, size, "free sectors: 0x%X\n", first);
    case TRACE_IMAGE_NOT_PAGED:
        return snprintf(text, size, "invalid image length, not a multiple of %d [0x%x]\n",
                        int(first), first);
    }
    return -1; // a kind this program does not know keeps the core's words
}

} // namespace

bool marked_hex_words(const trace_values *values, char *text, size_t size)
{
    // snprintf returns the length the whole text needs, so a count equal to `size` already means
    // it was cut; that is refused just like an unknown kind.
    const int written = write_marked(*values, text, size);
    return written >= 0 && size_t(written) < size;
}

std::string trace_filter::take_segment(const std::string &segment, char end)
{
    std::string shown;
    if (end == '\r') {
        shown = segment + "\r"; // a bar redraws the bar before it
        bar_open_ = true;
        return shown;
    }
    // After "50%\r", the segment "ok" comes out as "\nok\n", while an empty one gives a single
    // "\n", so a bar ended by its own line end leaves no blank line.
    if (bar_open_) {
        shown = "\n";
        bar_open_ = false;
        if (segment.empty())
            return shown; // the bar's own line end
    }
    return shown + segment + "\n";
}

std::string trace_filter::feed(const char *data, size_t size)
{
    // Only ended segments are shown: "a\nb" yields "a\n" and keeps "b" until this thread writes
    // its line end or finish() runs.
    std::string &pending = partial_[std::this_thread::get_id()];
    pending.append(data, size);
    std::string shown;
    size_t start = 0;
    for (size_t end; (end = pending.find_first_of("\r\n", start)) != std::string::npos;
         start = end + 1)
        shown += take_segment(pending.substr(start, end - start), pending[end]);
    pending.erase(0, start);
    return shown;
}

std::string trace_filter::finish()
{
    std::string shown;
    for (auto &entry : partial_)
        if (!entry.second.empty())
            shown += take_segment(entry.second, '\n');
    partial_.clear();
    if (bar_open_)
        shown += take_segment(std::string(), '\n');
    return shown;
}

std::string trace_filter::close_bar()
{
    if (!bar_open_)
        return std::string();
    // Cleared here because the line end is now given; otherwise the next segment would add a
    // second one.
    bar_open_ = false;
    return "\n";
}

trace_sink::trace_sink(FILE *shown_on) : shown_on_(shown_on)
{
    if (!shown_on_) {
        stream_ = fopen("/dev/null", "w");
        return;
    }
    cookie_io_functions_t functions = {};
    functions.write = write_piece;
    stream_ = fopencookie(this, "w", functions);
    if (!stream_)
        return;
    // Unbuffered: each write reaches the filter on the thread that made it.
    setvbuf(stream_, nullptr, _IONBF, 0);
    for (int level = 0; level < 6; ++level) {
        saved_log_[level] = logfds[level];
        logfds[level] = stream_;
    }
    set_trace_words_hook(marked_hex_words);
}

trace_sink::~trace_sink()
{
    if (!stream_)
        return;
    // The log streams go back first, so that the core no longer holds the stream closed below.
    if (shown_on_) {
        set_trace_words_hook(nullptr);
        for (int level = 0; level < 6; ++level)
            logfds[level] = saved_log_[level];
        pell_lock lock(mutex_);
        const std::string rest = filter_.finish();
        fwrite(rest.data(), 1, rest.size(), shown_on_);
        fflush(shown_on_);
    }
    fclose(stream_);
}

void trace_sink::end_line()
{
    if (!shown_on_)
        return;
    pell_lock lock(mutex_);
    show(filter_.close_bar());
}

void trace_sink::between_lines(const std::function<void()> &write)
{
    // `write` runs under the mutex that write_piece takes, so other threads' trace waits until the
    // message is out.
    pell_lock lock(mutex_);
    if (shown_on_)
        show(filter_.close_bar());
    write();
}

ssize_t trace_sink::write_piece(void *cookie, const char *data, size_t size)
{
    auto *sink = static_cast<trace_sink *>(cookie);
    pell_lock lock(sink->mutex_);
    sink->show(sink->filter_.feed(data, size));
    // The full size is reported even when the filter holds text back, since a short count would
    // look like a write error to stdio.
    return ssize_t(size);
}

void trace_sink::show(const std::string &text)
{
    if (text.empty())
        return;
    fwrite(text.data(), 1, text.size(), shown_on_);
    fflush(shown_on_);
}
