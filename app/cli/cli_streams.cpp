#include "cli_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void open_missing_standard_fds(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is `fd` itself: the ones below it are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

checked_stream::checked_stream(FILE *under, bool by_line) : under_(under)
{
    cookie_io_functions_t functions = {};
    functions.write = write_through;
    stream_ = fopencookie(this, "w", functions);
    if (stream_)
        setvbuf(stream_, nullptr, by_line ? _IOLBF : _IOFBF, BUFSIZ);
}

checked_stream::~checked_stream()
{
    if (stream_)
        fclose(stream_);
}

int checked_stream::finish()
{
    if (fflush(stream()) != 0 && error_.load() == 0)
        error_.store(errno ? errno : EIO);
    if (!stream_ && ferror(under_) && error_.load() == 0)
        error_.store(EIO);
    return error_.load();
}

ssize_t checked_stream::write_through(void *cookie, const char *data, size_t size)
{
    auto *self = static_cast<checked_stream *>(cookie);
    errno = 0;
    const bool written = fwrite(data, 1, size, self->under_) == size && fflush(self->under_) == 0;
    int none = 0;
    if (!written)
        self->error_.compare_exchange_strong(none, errno ? errno : EIO);
    // Taken as written all the same: a lost output must not end the upgrades.
    return ssize_t(size);
}
