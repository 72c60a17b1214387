// pell-x2-upgrade, the product's command line linked with the real hidapi and libudev, on
// emulated Pell x2 devices: what it lists, a whole upgrade through both re-enumerations, a
// device pulled in the middle of the write and upgraded again from its bootloader, and the
// choice between two devices on one bus.
#include "cli_test_support.h"

#include <iterator>
#include <set>
#include <sstream>


using namespace cli_kernel;

namespace
{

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

// ---------------------------------------------------------------------------------------------
// the longest serial

// A USB string descriptor holds 126 UTF-16 units: 126 "é" are 252 bytes of UTF-8. Two devices
// whose serials differ in the last character only are told apart by the whole serial.
TEST(CliSerial, LongestSerialIsListedWholeAndChoosesItsDeviceOnly)
{
    std::string common;
    for (int i = 0; i < 125; ++i)
        common += "\xC3\xA9";
    const std::string wanted = common + "\xC3\xA9";
    const std::string other = common + "e";
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    EmulatedDevice &first = bus.add(pell(wanted, Mode::Application, kRebootDelayMs), {1, {4, 2}});
    EmulatedDevice &second = bus.add(pell(other, Mode::Application, kRebootDelayMs), {1, {4, 3}});

    const hidbus::ChildRun list = run_cli(bus, {"list", "--json"}, kListTime);
    ASSERT_TRUE(list.status.exited && list.status.code == 0) << told(list);
    const QJsonObject listed = json_document(list);
    EXPECT_EQ(device_entry(listed, "1-4.2")["serial"].toString().toStdString(), wanted);
    EXPECT_EQ(device_entry(listed, "1-4.3")["serial"].toString().toStdString(), other);
    const size_t heard_by_second = second.requests().size();

    const hidbus::ChildRun run =
        run_cli(bus, {"upgrade", file.path(), "--serial", wanted, "--json"}, kUpgradeTime);
    ASSERT_TRUE(run.status.exited) << told(run);
    EXPECT_EQ(run.status.code, 0) << told(run);
    expect_upgraded(first, image);
    EXPECT_EQ(device_entry(json_document(run), "1-4.2")["serial"].toString().toStdString(),
              wanted);
    EXPECT_EQ(second.requests().size(), heard_by_second) << "the other serial was not chosen";
    EXPECT_EQ(bus.error(), "");
}

} // namespace
