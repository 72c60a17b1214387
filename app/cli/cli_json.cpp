/*
 * Builds the JSON documents as QJsonObject trees and writes each in one go. The two public writers
 * assemble a document from shared pieces: identity_fields() for who a device is, listed_device()
 * for one on the bus, upgraded_device() for one result. Unknown texts of a device are written as
 * null, while permission_fix, reason and on_bus appear only when they apply. QJsonObject keeps its
 * keys sorted, so the order of the assignments does not show in the output.
 */
#include "cli_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cmath>

namespace
{

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}


QJsonObject identity_fields(const dev_listing &listing)
{
    QJsonObject object;
    object["location"] = json_text_or_null(listing.who.location);
    object["serial"] = json_text_or_null(listing.who.serial);
    object["mode"] = mode_name(listing.mode);
    return object;
}

QJsonObject listed_device(const bus_device &device)
{
    QJsonObject object = identity_fields(device.listing);
    object["version"] = json_text_or_null(device.version);
    object["may_open"] = !device.listing.access_denied;
    // Process number 0 stands for no user and becomes null; a double holds any process number
    // exactly.
    object["in_use_by"] = device.in_use_by ? QJsonValue(double(device.in_use_by))
                                           : QJsonValue(QJsonValue::Null);
    // A refused permission comes first: it hides whatever error code the device carries.
    const dev_error_code error =
        device.listing.access_denied ? DEV_ERR_NO_PERMISSION : device.error.code;
    object["error"] = error == DEV_OK ? QJsonValue(QJsonValue::Null)
                                      : QJsonValue(dev_error_name(error));
    return object;
}

QJsonArray listed_devices(const std::vector<bus_device> &devices)
{
    QJsonArray array;
    for (const bus_device &device : devices)
        array.append(listed_device(device));
    return array;
}

QJsonObject image_fields(const image_info &image)
{
    QJsonObject object;
    object["image_path"] = text(image.path);
    // A double holds whole numbers exactly up to 2^53, so the size in bytes is not rounded.
    object["image_size"] = double(image.size);
    object["image_sha256"] = text(image.sha256);
    return object;
}

QJsonObject upgraded_device(const device_result &result, const image_info &image)
{
    // The image and identity fields lie flat in each result, so one entry of devices can be read
    // on its own.
    QJsonObject object = image_fields(image);
    const QJsonObject identity = identity_fields(result.listing);
    for (auto it = identity.begin(); it != identity.end(); ++it)
        object[it.key()] = it.value();
    object["version_before"] = json_text_or_null(result.version_before);
    object["version_after"] = json_text_or_null(result.version_after);
    // Rounded to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
    object["duration_s"] = std::round(result.seconds * 1000.0) / 1000.0;
    object["outcome"] = outcome_name(result.outcome);
    object["stage"] = upgrade_stage_name(result.stage);
    object["left_in"] = upgrade_left_in_name(result.left_in);
    // The reason is missing after a success, while error is written in either case, as null when
    // there is none.
    if (result.outcome != OUTCOME_UPGRADED)
        object["reason"] = text(result.reason);
    const char *error = result_error_name(result);
    object["error"] = error ? QJsonValue(error) : QJsonValue(QJsonValue::Null);
    return object;
}

void write_document(FILE *out, const QJsonObject &object)
{
    fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), out);
    fflush(out);
}

} // namespace

void write_list_json(FILE *out, const std::vector<bus_device> &devices, int exit_status,
                     const std::string &fix)
{
    QJsonObject document;
    document["exit_status"] = exit_status;
    document["devices"] = listed_devices(devices);
    if (!fix.empty())
        document["permission_fix"] = text(fix);
    write_document(out, document);
}

void write_upgrade_json(FILE *out, const upgrade_report &report)
{
    QJsonObject document;
    document["exit_status"] = report.exit_status;
    if (report.image) {
        const QJsonObject image = image_fields(*report.image);
        // The same three values under shorter names, since they sit inside image here.
        document["image"] = QJsonObject{{"path", image["image_path"]},
                                        {"size", image["image_size"]},
                                        {"sha256", image["image_sha256"]}};
    }
    QJsonArray devices;
    // Without results or an image, devices stays an empty array, so the key is present either way.
    if (report.results && report.image)
        for (const device_result &result : *report.results)
            devices.append(upgraded_device(result, *report.image));
    document["devices"] = devices;
    if (report.on_bus)
        document["on_bus"] = listed_devices(*report.on_bus);
    if (!report.error.empty())
        document["error"] = text(report.error);
    if (!report.fix.empty())
        document["permission_fix"] = text(report.fix);
    write_document(out, document);
}

QJsonValue json_text_or_null(const std::string &value)
{
    return value.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(value));
}
