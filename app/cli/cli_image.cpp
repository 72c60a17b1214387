/*
 * Loads a firmware file into memory and fills in its path, size and SHA-256, all taken from the
 * same buffer.
 */
#include "cli_image.h"

#include "upgrade/image_file.h"

#include <QByteArrayView>
#include <QCryptographicHash>

int inspect_image(const std::string &path, image_info *info, std::string *reason)
{
    char text[512];
    if (upgrade_read_image(path.c_str(), &info->bytes, text, sizeof text) < 0) {
        *reason = text;
        return -1;
    }
    info->path = path;
    info->size = info->bytes.size();
    // A view, so the hash runs over the buffer without copying it.
    const QByteArrayView view(info->bytes.data(), qsizetype(info->bytes.size()));
    info->sha256 = QCryptographicHash::hash(view, QCryptographicHash::Sha256).toHex().toStdString();
    return 0;
}
