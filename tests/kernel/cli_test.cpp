// pell-x2-upgrade, the product's command line linked with the real hidapi and libudev, on
// emulated Pell x2 devices: what it lists, a whole upgrade through both re-enumerations, a
// device pulled in the middle of the write and upgraded again from its bootloader, and the
// choice between two devices on one bus.
#include "bus_test_support.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

using hidbus::EmulatedBus;
using hidbus::EmulatedDevice;
using hidbus::UsbLocation;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{

constexpr size_t kPage = 128;        // the model's default flash page
constexpr size_t kImagePages = 96;   // 32 flash writes of three pages
constexpr int kRebootDelayMs = 100;  // the program pauses 2 s after each reset anyway
constexpr auto kListTime = 30s;
// An upgrade takes about 5 s (two 2-s pauses); a sanitized run on a loaded machine far longer.
constexpr auto kUpgradeTime = 100s;

// An image with no 0xFF byte (so a misplaced separator would show) that tells the device its
// new version.
std::vector<uint8_t> make_image(size_t pages, const std::string &version)
{
    std::vector<uint8_t> image(pages * kPage);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i * 7 + (i >> 7)) % 0xFF);
    const std::string marker = "PELLX2-VERSION=" + version;
    std::copy(marker.begin(), marker.end(), image.begin() + 16);
    image[16 + marker.size()] = 0;
    return image;
}

std::string sha256_of(const std::vector<uint8_t> &bytes)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

// The image in a file of the test's own, for as long as the object lives.
class ImageFile
{
  public:
    explicit ImageFile(const std::vector<uint8_t> &bytes)
        : path_(::testing::TempDir() + "pell_kernel_" + std::to_string(getpid()) + ".bin")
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

hidbus::ChildRun run_cli(const EmulatedBus &bus, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{PELL_UPGRADE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return hidbus::run_child(argv, child_env(bus), timeout);
}

// The run's exit status and streams, for failure messages.
std::string told(const hidbus::ChildRun &run)
{
    return hidbus::describe(run.status) + run.error + "\nstdout:\n" + run.out + "stderr:\n" +
           run.err;
}

// The program's one JSON document; an empty object (and a failure) when standard output holds
// anything else.
QJsonObject json_document(const hidbus::ChildRun &run)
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
QJsonObject device_entry(const QJsonObject &document, const std::string &location)
{
    for (const QJsonValue &value : document["devices"].toArray())
        if (value.toObject()["location"].toString().toStdString() == location)
            return value.toObject();
    return QJsonObject();
}

// A field of the document as text: "null", "true", a whole number, or "(missing)".
std::string field_text(const QJsonObject &object, const char *key)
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

void expect_fields(const QJsonObject &object, const Fields &expected, const std::string &where)
{
    for (const auto &wanted : expected)
        EXPECT_EQ(field_text(object, wanted.first.c_str()), wanted.second)
            << where << ": " << wanted.first;
}

// What an upgraded device's entry says, whatever its place and mode.
Fields upgraded_fields(const ImageFile &file, const std::vector<uint8_t> &image)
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
void expect_upgraded(const EmulatedDevice &device, const std::vector<uint8_t> &image)
{
    EXPECT_TRUE(device.flash() == image) << device.location() << ": flash differs from the image";
    EXPECT_TRUE(device.verified()) << device.location();
    EXPECT_TRUE(device.done_received()) << device.location();
}

// ---------------------------------------------------------------------------------------------
// list

struct ListCase {
    const char *name;
    Mode mode;
    UsbLocation where;
    const char *location;
    const char *shown_version; // in the table
    const char *json_version;
    std::vector<RequestKind> requests; // for the two listings together
};

const ListCase kListCases[] = {
    {"ApplicationTellsItsVersion", Mode::Application, {1, {4, 2}}, "1-4.2", "1.3.7", "1.3.7",
     {RequestKind::Version, RequestKind::Version}},
    // A bootloader is not asked: it has no version to tell.
    {"BootloaderIsNotAsked", Mode::Bootloader, {3, {1, 4, 1}}, "3-1.4.1", "-", "null", {}},
};

void PrintTo(const ListCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliList : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(CliList, ShowsTheDeviceWithItsLocationSerialAndVersion)
{
    const ListCase &c = GetParam();
    auto port = pell("PX2-0042", c.mode);
    port->model().set_app_version("1.3.7");
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(std::move(port), c.where);

    const hidbus::ChildRun table = run_cli(bus, {"list"}, kListTime);
    ASSERT_TRUE(table.status.exited && table.status.code == 0) << told(table);
    std::istringstream lines(table.out);
    std::string header, row, rest;
    std::getline(lines, header);
    std::getline(lines, row);
    std::getline(lines, rest, '\0');
    EXPECT_EQ(header.rfind("LOCATION", 0), 0u) << table.out;
    std::istringstream words(row);
    std::vector<std::string> columns{std::istream_iterator<std::string>(words), {}};
    const std::string mode = c.mode == Mode::Application ? "application" : "bootloader";
    EXPECT_EQ(columns, (std::vector<std::string>{c.location, mode, "PX2-0042", c.shown_version,
                                                 "ok"}))
        << table.out;
    EXPECT_EQ(rest, "") << "one device, one row";

    const hidbus::ChildRun json = run_cli(bus, {"list", "--json"}, kListTime);
    ASSERT_TRUE(json.status.exited && json.status.code == 0) << told(json);
    const QJsonObject document = json_document(json);
    EXPECT_EQ(field_text(document, "exit_status"), "0");
    ASSERT_EQ(document["devices"].toArray().size(), 1);
    expect_fields(document["devices"].toArray()[0].toObject(),
                  {{"location", c.location},
                   {"serial", "PX2-0042"},
                   {"mode", mode},
                   {"version", c.json_version},
                   {"may_open", "true"}},
                  "list --json");

    EXPECT_EQ(kinds(device.requests()), c.requests);
    EXPECT_EQ(bus.error(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CliList, ::testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// upgrade, one device

// From the application: reset, the bootloader under its own product id, the writes and the
// verify, reset again, the new application and its "done", all through the real hidapi and
// libudev, the program finding the device again at its place each time.
TEST(CliUpgrade, FromTheApplicationThroughBothReEnumerations)
{
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    EmulatedDevice &device =
        bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs), {1, {4, 2}});

    const hidbus::ChildRun run = run_cli(bus, {"upgrade", file.path(), "--json"}, kUpgradeTime);
    ASSERT_TRUE(run.status.exited) << told(run);
    EXPECT_EQ(run.status.code, 0) << told(run);
    expect_upgraded(device, image);

    const QJsonObject document = json_document(run);
    EXPECT_EQ(field_text(document, "exit_status"), "0");
    const QJsonObject image_object = document["image"].toObject();
    expect_fields(image_object,
                  {{"path", file.path()},
                   {"size", std::to_string(image.size())},
                   {"sha256", sha256_of(image)}},
                  "image");
    ASSERT_EQ(document["devices"].toArray().size(), 1);
    const QJsonObject entry = document["devices"].toArray()[0].toObject();
    expect_fields(entry, upgraded_fields(file, image), "devices[0]");
    expect_fields(entry,
                  {{"location", "1-4.2"},
                   {"serial", "PX2-0001"},
                   {"mode", "application"},
                   {"version_before", "1.0.0"}},
                  "devices[0]");

    // The node went away twice and came back under the other product id each time.
    std::vector<std::pair<bool, Mode>> shown;
    for (const hidbus::PresenceChange &change : device.presence_log())
        shown.emplace_back(change.on_bus, change.mode);
    const std::vector<std::pair<bool, Mode>> expected{
        {true, Mode::Application}, {false, Mode::Application}, {true, Mode::Bootloader},
        {false, Mode::Bootloader}, {true, Mode::Application}};
    EXPECT_EQ(shown, expected);
    size_t writes = 0;
    for (const hidbus::SeenRequest &seen : device.requests())
        writes += seen.request.kind == RequestKind::FlashWrite;
    EXPECT_EQ(writes, kImagePages / 3);
    EXPECT_EQ(bus.error(), "");
}

// Pulled as its tenth write arrives, the device is lost: the program says so and fails. Plugged
// in again it starts in its bootloader (its application is half written), and a second upgrade
// from there succeeds.
TEST(CliUpgrade, PulledInTheMiddleOfTheWriteFailsAndTheBootloaderIsUpgradedAfter)
{
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    auto port = pell("PX2-0001", Mode::Application, kRebootDelayMs);
    // The model leaves the bus for good on receiving that write: the cable pulled at that moment.
    port->model().inject(pellsim::Fault::Disconnect, RequestKind::FlashWrite, 10);
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(std::move(port), {1, {4, 2}});

    const hidbus::ChildRun pulled = run_cli(bus, {"upgrade", file.path(), "--json"}, kUpgradeTime);
    ASSERT_TRUE(pulled.status.exited) << told(pulled);
    EXPECT_EQ(pulled.status.code, 1) << told(pulled);
    const QJsonObject failed = device_entry(json_document(pulled), "1-4.2");
    expect_fields(failed, {{"outcome", "failed"}, {"stage", "writing"}, {"version_after", "null"}},
                  "the pulled upgrade");
    EXPECT_NE(field_text(failed, "reason"), "") << "a failure says why";
    // The bus takes the node down on its own thread, perhaps not quite done when the program is.
    EXPECT_TRUE(device.wait_for_presence(false, Mode::Bootloader, 10s)) << "the node stayed";
    EXPECT_FALSE(device.verified());
    EXPECT_LT(device.flash().size(), image.size());

    device.plug(Mode::Bootloader);
    const hidbus::ChildRun again = run_cli(bus, {"upgrade", file.path(), "--json"}, kUpgradeTime);
    ASSERT_TRUE(again.status.exited) << told(again);
    EXPECT_EQ(again.status.code, 0) << told(again);
    expect_upgraded(device, image);
    const QJsonObject entry = device_entry(json_document(again), "1-4.2");
    expect_fields(entry, upgraded_fields(file, image), "the second upgrade");
    expect_fields(entry, {{"mode", "bootloader"}, {"version_before", "null"}},
                  "the second upgrade");
    EXPECT_EQ(bus.error(), "");
}

// ---------------------------------------------------------------------------------------------
// upgrade, two devices

struct ChoiceCase {
    const char *name;
    std::vector<std::string> selector;
    std::set<std::string> upgraded; // the rest must hear nothing at all
};

const ChoiceCase kChoiceCases[] = {
    {"DeviceChoosesTheSecond", {"--device", "1-4.3"}, {"1-4.3"}},
    {"SerialChoosesTheFirst", {"--serial", "PX2-0001"}, {"1-4.2"}},
    {"AllUpgradesBoth", {"--all"}, {"1-4.2", "1-4.3"}},
};

void PrintTo(const ChoiceCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliChoice : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(CliChoice, UpgradesTheChosenDevicesOnly)
{
    const ChoiceCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    EmulatedDevice &first =
        bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs), {1, {4, 2}});
    EmulatedDevice &second =
        bus.add(pell("PX2-0002", Mode::Application, kRebootDelayMs), {1, {4, 3}});

    std::vector<std::string> args{"upgrade", file.path(), "--json"};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    const hidbus::ChildRun run = run_cli(bus, args, kUpgradeTime);
    ASSERT_TRUE(run.status.exited) << told(run);
    EXPECT_EQ(run.status.code, 0) << told(run);

    const QJsonObject document = json_document(run);
    EXPECT_EQ(document["devices"].toArray().size(), static_cast<qsizetype>(c.upgraded.size()));
    for (EmulatedDevice *device : {&first, &second}) {
        const std::string location = device->location();
        const QJsonObject entry = device_entry(document, location);
        if (!c.upgraded.count(location)) {
            EXPECT_TRUE(device->requests().empty()) << location << " was not chosen";
            EXPECT_TRUE(entry.isEmpty()) << location << " was not chosen";
            continue;
        }
        expect_upgraded(*device, image);
        expect_fields(entry, upgraded_fields(file, image), location);
        expect_fields(entry,
                      {{"serial", device == &first ? "PX2-0001" : "PX2-0002"},
                       {"version_before", "1.0.0"}},
                      location);
    }
    EXPECT_EQ(bus.error(), "");
}

INSTANTIATE_TEST_SUITE_P(TwoDevices, CliChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
