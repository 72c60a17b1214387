#include "cli_image.h"

#include "upgrade/upgrade.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Why the file cannot be read, in the system's words, when it can tell.
std::string system_reason(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return strerror(errno);
    if (S_ISDIR(info.st_mode))
        return "a directory";
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    if (access(path.c_str(), R_OK) != 0)
        return strerror(errno);
    return std::string();
}

// The SHA-256 of the file's bytes; false when it cannot be read to its end.
bool hash_file(const std::string &path, std::string *hex)
{
    QFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return false;
    *hex = hash.result().toHex().toStdString();
    return true;
}

} // namespace

int inspect_image(const std::string &path, image_info *info, std::string *reason)
{
    char text[256];
    uint64_t size = 0;
    if (upgrade_check_file(path.c_str(), &size, text, sizeof text) < 0) {
        *reason = text;
        const std::string why = system_reason(path);
        if (!why.empty())
            *reason += " (" + why + ")";
        return -1;
    }
    info->path = path;
    info->size = size;
    if (!hash_file(path, &info->sha256)) {
        *reason = path + " cannot be read to its end";
        return -1;
    }
    return 0;
}
