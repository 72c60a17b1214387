#include "support/console.h"

namespace
{

// Null stands for stdout: stdout itself is not a constant expression.
thread_local FILE *thread_console = nullptr;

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
