/*
 * Loads a whole firmware image into memory through a single descriptor. The path is opened once,
 * the type and size are checked on that descriptor, and the size found there sets how much is
 * read. Because checks and reads share the descriptor, replacing the file at the path in between
 * cannot swap in another one.
 */
#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Closes the descriptor on every path out.
class file_descriptor
{
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor()
    {
        // A failed open is held here too, as a negative descriptor with nothing to close.
        if (fd_ >= 0)
            close(fd_);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Why the opened file is not an image to read; empty text when it is one.
int check_opened(int fd, const char *path, uint64_t *size, char *reason, size_t reason_size)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        snprintf(reason, reason_size, "%s cannot be read (%s)", path, strerror(errno));
        return -9;
    }
    if (S_ISDIR(info.st_mode)) {
        snprintf(reason, reason_size, "%s is a directory, not a firmware image", path);
        return -9;
    }
    if (!S_ISREG(info.st_mode)) {
        snprintf(reason, reason_size, "%s is not a regular file", path);
        return -9;
    }
    if (info.st_size == 0) {
        snprintf(reason, reason_size, "%s is empty: nothing to upgrade", path);
        return -1;
    }
    // Checked before the buffer is allocated, so the file's size cannot demand more than 16 MiB
    // and one byte.
    if (uint64_t(info.st_size) > UPGRADE_IMAGE_MAX) {
        snprintf(reason, reason_size, "%s is too large for a firmware image (%lld bytes, at most %llu)",
                 path, (long long)info.st_size, (unsigned long long)UPGRADE_IMAGE_MAX);
        return -1;
    }
    *size = uint64_t(info.st_size);
    return 0;
}

// Reads up to `size` bytes, then one more to see whether the file grew meanwhile.
int read_all(int fd, const char *path, uint64_t size, std::vector<uint8_t> *bytes, char *reason,
             size_t reason_size)
{
    // The spare byte exposes growth: for a size of 4096, an unchanged file ends at 4096, a grown
    // one reaches 4097 and a truncated one stops short.
    bytes->assign(size + 1, 0);
    uint64_t got = 0;
    while (got < size + 1) {
        const ssize_t n = read(fd, bytes->data() + got, size + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(reason, reason_size, "%s cannot be read (%s)", path, strerror(errno));
            return -9;
        }
        // End of file, the normal way out when the size still holds.
        if (n == 0)
            break;
        got += uint64_t(n);
    }
    if (got != size) {
        snprintf(reason, reason_size, "%s changed while it was read", path);
        return -9;
    }
    bytes->resize(size);
    return 0;
}

} // namespace

int upgrade_read_image(const char *path, std::vector<uint8_t> *bytes, char *reason,
                       size_t reason_size)
{
    bytes->clear();
    if (!path) {
        snprintf(reason, reason_size, "no image file given");
        return -9;
    }
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the regular-file check then
    // refuses it.
    file_descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        snprintf(reason, reason_size, "%s cannot be read (%s)", path, strerror(errno));
        return -9;
    }
    uint64_t size = 0;
    const int checked = check_opened(file.get(), path, &size, reason, reason_size);
    if (checked < 0)
        return checked;
    return read_all(file.get(), path, size, bytes, reason, reason_size);
}
