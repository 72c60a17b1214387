#include "cli_trace.h"

#include "support/log.h"

#include <regex>
#include <vector>

namespace
{

// Trace lines that carry hexadecimal values: every group of a pattern is such a value.
const std::vector<std::regex> &hex_lines()
{
    static const std::vector<std::regex> patterns = {
        std::regex(R"(^  type: ([0-9a-fA-F]+) ([0-9a-fA-F]+)$)"),
        std::regex(R"(^  Release: +([0-9a-fA-F]+)$)"),
        std::regex(R"(Device ([0-9A-F]+):([0-9A-F]+) not found)"),
        std::regex(R"(devices ([0-9A-F]+):([0-9A-F]+) on the bus)"),
        std::regex(R"(^\[V\] doit\(\d+\): (?:total|app|sectors|sectors size|free sectors): ([0-9A-F]+)$)"),
        std::regex(R"(not a multiple of \d+ \[([0-9a-fA-F]+)\])"),
    };
    return patterns;
}

} // namespace

std::string mark_hex_values(const std::string &line)
{
    for (const std::regex &pattern : hex_lines()) {
        std::smatch match;
        if (!std::regex_search(line, match, pattern))
            continue;
        std::string marked;
        size_t copied = 0;
        for (size_t group = 1; group < match.size(); ++group) {
            const size_t at = size_t(match.position(group));
            marked.append(line, copied, at - copied);
            marked += "0x";
            copied = at;
        }
        return marked + line.substr(copied);
    }
    return line;
}

std::string trace_filter::take_segment(const std::string &segment, char end)
{
    std::string shown;
    if (end == '\r') {
        shown = segment + "\r"; // a bar redraws the bar before it
        bar_open_ = true;
        return shown;
    }
    if (bar_open_) {
        shown = "\n";
        bar_open_ = false;
        if (segment.empty())
            return shown; // the bar's own line end
    }
    return shown + mark_hex_values(segment) + "\n";
}

std::string trace_filter::feed(const char *data, size_t size)
{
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
}

trace_sink::~trace_sink()
{
    if (!stream_)
        return;
    if (shown_on_) {
        for (int level = 0; level < 6; ++level)
            logfds[level] = saved_log_[level];
        std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    show(filter_.close_bar());
}

void trace_sink::between_lines(const std::function<void()> &write)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (shown_on_)
        show(filter_.close_bar());
    write();
}

ssize_t trace_sink::write_piece(void *cookie, const char *data, size_t size)
{
    auto *sink = static_cast<trace_sink *>(cookie);
    std::lock_guard<std::mutex> lock(sink->mutex_);
    sink->show(sink->filter_.feed(data, size));
    return ssize_t(size);
}

void trace_sink::show(const std::string &text)
{
    if (text.empty())
        return;
    fwrite(text.data(), 1, text.size(), shown_on_);
    fflush(shown_on_);
}
