#include "support/file_util.h"

#include "support/log.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace
{

bool is_regular(const struct stat &info)
{
    return S_ISREG(info.st_mode);
}

// Only a regular file has a size that seeking can measure. Checking the path before opening
// also keeps fopen from blocking on a FIFO that has no writer.
bool path_is_unmeasurable(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && !is_regular(info);
}

// Size of an opened regular file, the stream back at its start; -1 when it cannot be measured.
long measure_size(FILE *stream)
{
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !is_regular(info))
        return -1;
    if (fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(stream);
    rewind(stream);
    return size;
}

enum class open_failure { none, size_unknown, not_found };

// Opens `path` with `mode` and measures it; null with the cause in *failure.
FILE *open_measured(const char *path, const char *mode, long *size, open_failure *failure)
{
    *failure = open_failure::size_unknown;
    if (path_is_unmeasurable(path))
        return nullptr;
    FILE *stream = fopen(path, mode);
    if (!stream) {
        *failure = open_failure::not_found;
        return nullptr;
    }
    *size = measure_size(stream);
    if (*size < 0) {
        fclose(stream);
        return nullptr;
    }
    *failure = open_failure::none;
    return stream;
}

const char *failure_words(open_failure failure)
{
    return failure == open_failure::not_found ? "not found" : "size unknown";
}

} // namespace

int64_t file_size(const char *path)
{
    if (!path) {
        PELL_LOG(1, "invalid file\n");
        return -EFAULT;
    }
    long size = 0;
    open_failure failure;
    FILE *stream = open_measured(path, "rb", &size, &failure);
    if (!stream) {
        PELL_LOG(1, "file %s %s\n", path, failure_words(failure));
        return -EFAULT;
    }
    fclose(stream);
    return static_cast<int64_t>(size);
}

int64_t file_to_buf(const char *path, uint8_t **out, const char *mode)
{
    if (!path) {
        PELL_LOG(1, "invalid file\n");
        return -EFAULT;
    }
    if (!out) {
        PELL_LOG(1, "invalid buffer\n");
        return -EFAULT;
    }
    if (!mode) {
        PELL_LOG(1, "invalid file operations\n");
        return -EFAULT;
    }
    long size = 0;
    open_failure failure;
    FILE *stream = open_measured(path, mode, &size, &failure);
    if (!stream) {
        PELL_LOG(1, "file %s %s\n", path, failure_words(failure));
        return -EFAULT;
    }
    size_t length = static_cast<size_t>(size);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(length + 1));
    *out = buffer;
    if (!buffer) {
        PELL_LOG(1, "could not allocate memory\n");
        fclose(stream);
        return -ENOMEM;
    }
    if (fread(buffer, 1, length, stream) != length) {
        PELL_LOG(1, "error reading file\n");
        fclose(stream);
        // The caller ignores *out after a failure, so the buffer would otherwise be lost.
        free(buffer);
        *out = nullptr;
        return -EFAULT;
    }
    buffer[length] = 0;
    fclose(stream);
    return static_cast<int64_t>(length);
}

int64_t buf_to_file(const char *path, const uint8_t *data, uint64_t len, const char *mode)
{
    if (!path) {
        // Never hand a null pointer to %s.
        PELL_LOG(1, "file %s could not be opened\n", "(null)");
        return -EBADF;
    }
    if (!data) {
        PELL_LOG(1, "invalid buffer\n");
        return -EBADF;
    }
    if (!mode) {
        PELL_LOG(1, "invalid file operations\n");
        return -EBADF;
    }
    FILE *stream = fopen(path, mode);
    if (!stream) {
        PELL_LOG(1, "file %s could not be opened\n", path);
        return -EBADF;
    }
    bool written = fwrite(data, 1, len, stream) == len;
    // A write error may only show when the buffered rest goes out at close.
    bool closed = fclose(stream) == 0;
    if (!written || !closed) {
        PELL_LOG(1, "file could not be saved\n");
        return -EBADF;
    }
    return static_cast<int64_t>(len);
}

namespace
{

constexpr uint64_t bytes_per_line = 8;

const char *offset_format(uint64_t count)
{
    if (count < 256)
        return "%02x: ";
    if (count < 65536)
        return "%04x: ";
    return "%08x: ";
}

char shown_char(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

// Formats one line into `line` (room for 64 bytes) and returns its length.
int format_line(char *line, const char *offset_fmt, uint64_t offset, const uint8_t *data,
                uint64_t count)
{
    static const char hex_digits[] = "0123456789abcdef";
    int n = snprintf(line, 16, offset_fmt, static_cast<uint32_t>(offset));
    for (uint64_t i = 0; i < bytes_per_line; ++i) {
        uint64_t pos = offset + i;
        if (pos < count) {
            line[n++] = hex_digits[data[pos] >> 4];
            line[n++] = hex_digits[data[pos] & 0x0F];
        } else {
            line[n++] = ' ';
            line[n++] = ' ';
        }
        line[n++] = ' ';
    }
    line[n++] = ' ';
    for (uint64_t i = 0; i < bytes_per_line; ++i) {
        uint64_t pos = offset + i;
        line[n++] = pos < count ? shown_char(data[pos]) : ' ';
    }
    line[n++] = '\n';
    return n;
}

} // namespace

void hexdump(FILE *stream, const uint8_t *data, uint64_t count)
{
    if (!stream || !data)
        return;
    const char *offset_fmt = offset_format(count);
    char line[64];
    for (uint64_t offset = 0; offset < count; offset += bytes_per_line) {
        int length = format_line(line, offset_fmt, offset, data, count);
        fwrite(line, 1, static_cast<size_t>(length), stream);
    }
}
