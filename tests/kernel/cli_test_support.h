// Shared pieces of the tests that run pell-x2-upgrade on the emulated bus: images in files,
// the program run, its JSON document read back, the device's state checked.
#pragma once

#include "bus_test_support.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace cli_kernel
{

using hidbus::EmulatedBus;
using hidbus::EmulatedDevice;
using hidbus::UsbLocation;
using pellsim::Mode;
using pellsim::RequestKind;

constexpr size_t kPage = 128;        // the model's default flash page
constexpr size_t kImagePages = 96;   // 32 flash writes of three pages
constexpr int kRebootDelayMs = 100;  // the program pauses 2 s after each reset anyway
// A request among an upgrade's writes (after version, reset and geometry): a device that holds
// back its answers from here keeps the upgrade writing while a test acts.
constexpr size_t kRequestsIntoTheWrites = 12;
constexpr auto kListTime = 30s;
// An upgrade takes about 5 s (two 2-s pauses); a sanitized run on a loaded machine far longer.
constexpr auto kUpgradeTime = 100s;

// An image with no 0xFF byte (so a misplaced separator would show) that tells the device its
// new version.
inline std::vector<uint8_t> make_image(size_t pages, const std::string &version)
{
    std::vector<uint8_t> image(pages * kPage);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i * 7 + (i >> 7)) % 0xFF);
    const std::string marker = "PELLX2-VERSION=" + version;
    std::copy(marker.begin(), marker.end(), image.begin() + 16);
    image[16 + marker.size()] = 0;
    return image;
}

inline std::string sha256_of(const std::vector<uint8_t> &bytes)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

// The image in a file of the test's own, for as long as the object lives.
class ImageFile
{
  public:
    explicit ImageFile(const std::vector<uint8_t> &bytes, const std::string &name = "")
        : path_(::testing::TempDir() + "pell_kernel_" + std::to_string(getpid()) +
                (name.empty() ? ".bin" : "_" + name))
    {
        std::FILE *file = std::fopen(path_.c_str(), "wb");
        if (file) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
    ~ImageFile() { std::remove(path_.c_str()); }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline hidbus::ChildRun run_cli(const EmulatedBus &bus, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{PELL_UPGRADE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return hidbus::run_child(argv, child_env(bus), timeout);
}

// The run's exit status and streams, for failure messages.
inline std::string told(const hidbus::ChildRun &run)
{
    return hidbus::describe(run.status) + run.error + "\nstdout:\n" + run.out + "stderr:\n" +
           run.err;
}

// The program's one JSON document; an empty object (and a failure) when standard output holds
// anything else.
inline QJsonObject json_document(const hidbus::ChildRun &run)
{
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                     << told(run);
    EXPECT_TRUE(document.isObject()) << told(run);
    return document.object();
}

// The entry of the device at `location` in the document's "devices"; empty when missing.
inline QJsonObject device_entry(const QJsonObject &document, const std::string &location)
{
    for (const QJsonValue &value : document["devices"].toArray())
        if (value.toObject()["location"].toString().toStdString() == location)
            return value.toObject();
    return QJsonObject();
}

// A field of the document as text: "null", "true", a whole number, or "(missing)".
inline std::string field_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object[key];
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().toStdString();
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case QJsonValue::Double:
        return std::to_string(value.toInteger());
    case QJsonValue::Undefined:
        return "(missing)";
    default:
        return "(not a scalar)";
    }
}

using Fields = std::map<std::string, std::string>;

inline void expect_fields(const QJsonObject &object, const Fields &expected, const std::string &where)
{
    for (const auto &wanted : expected)
        EXPECT_EQ(field_text(object, wanted.first.c_str()), wanted.second)
            << where << ": " << wanted.first;
}

// What an upgraded device's entry says, whatever its place and mode.
inline Fields upgraded_fields(const ImageFile &file, const std::vector<uint8_t> &image)
{
    return {{"image_path", file.path()},
            {"image_size", std::to_string(image.size())},
            {"image_sha256", sha256_of(image)},
            {"version_after", "2.0.0"},
            {"outcome", "upgraded"},
            {"stage", "done"},
            {"reason", "(missing)"}};
}

// The model holds the image, verified, and its new application heard "done".
inline void expect_upgraded(const EmulatedDevice &device, const std::vector<uint8_t> &image)
{
    EXPECT_TRUE(device.flash() == image) << device.location() << ": flash differs from the image";
    EXPECT_TRUE(device.verified()) << device.location();
    EXPECT_TRUE(device.done_received()) << device.location();
}

} // namespace cli_kernel
