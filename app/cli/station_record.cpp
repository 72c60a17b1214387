#include "station_record.h"
#include "cli_json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Unknown values are null rather than an empty text, so that jq can test for them.
std::string system_words(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Writes all of `line`: a regular file takes it in one write; a short one is finished off.
bool write_whole(int fd, const std::string &line)
{
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += size_t(n);
    }
    return true;
}

} // namespace

const char *station_outcome_name(station_outcome outcome)
{
    switch (outcome) {
    case STATION_UPGRADED:
        return "upgraded";
    case STATION_FAILED:
        return "failed";
    case STATION_SKIPPED:
        return "skipped";
    case STATION_UNPLUGGED:
        return "unplugged";
    case STATION_NOT_SERVED:
        return "not served";
    }
    return "failed";
}

std::string station_record_json(const station_record &record)
{
    QJsonObject object;
    object["time"] = QString::fromStdString(record.time);
    object["location"] = json_text_or_null(record.location);
    object["serial"] = json_text_or_null(record.serial);
    object["version_before"] = json_text_or_null(record.version_before);
    object["version_after"] = json_text_or_null(record.version_after);
    object["image_sha256"] = QString::fromStdString(record.image_sha256);
    object["outcome"] = station_outcome_name(record.outcome);
    object["stage"] = upgrade_stage_name(record.stage);
    object["reason"] = json_text_or_null(record.reason);
    object["error"] = json_text_or_null(record.error);
    object["duration_s"] = std::round(record.seconds * 1000.0) / 1000.0;
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

station_log::~station_log()
{
    if (fd_ >= 0)
        close(fd_);
}

// Only a regular file can take records that stay: a FIFO would block or hand them to whoever
// reads, a device would swallow them.
static bool refuse_unless_regular(const struct stat &st, const std::string &path,
                                  std::string *reason)
{
    if (S_ISREG(st.st_mode))
        return true;
    *reason = path + ": not a regular file";
    return false;
}

bool station_log::open(const std::string &path, std::string *reason)
{
    struct stat st;
    // Looked at before the open: opening a FIFO or a device may block or have effects.
    if (stat(path.c_str(), &st) == 0 && !refuse_unless_regular(st, path, reason))
        return false;
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        *reason = system_words(path);
        return false;
    }
    // What the name points to may have changed since the look.
    if (fstat(fd, &st) != 0 || !refuse_unless_regular(st, path, reason)) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool station_log::append(const station_record &record, std::string *reason)
{
    if (fd_ < 0)
        return true;
    const off_t whole = lseek(fd_, 0, SEEK_END);
    if (write_whole(fd_, station_record_json(record) + "\n") && fsync(fd_) == 0)
        return true;
    *reason = system_words("the log");
    // No fragment stays for the next record to be glued to.
    if (whole >= 0 && ftruncate(fd_, whole) != 0)
        *reason += "; its last line is torn";
    return false;
}
