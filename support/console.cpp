#include "support/console.h"

#include <atomic>

namespace
{

// Null stands for stdout: stdout itself is not a constant expression.
thread_local FILE *thread_console = nullptr;
// Set once at start, read by every upgrade thread.
std::atomic<bool> frames_on{true};

} // namespace

FILE *console(void)
{
    return thread_console ? thread_console : stdout;
}

console_scope::console_scope(FILE *stream) : saved_(thread_console)
{
    thread_console = stream;
}

console_scope::~console_scope()
{
    thread_console = saved_;
}

void console_set_frames(bool on)
{
    frames_on = on;
}

bool console_frames(void)
{
    return frames_on;
}
