// pell-x2-upgrade from end to end on simulated devices: which devices each command line
// upgrades, which it leaves alone, its exit status and what its JSON document says of each.
#include "cli_fixture.h"

#include <QCryptographicHash>

#include <cstdlib>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace cli_test;
using pellsim::Mode;

namespace
{

// Successful runs flash this one image, and the checks compare flash contents, size and digest
// with it. The string 2.0.0 is the version an upgraded device must report afterwards.
const std::vector<uint8_t> image = upgrade_test::make_image(96 * upgrade_test::PAGE, "2.0.0");

std::string sha256_of(const std::vector<uint8_t> &bytes)
{
    // toHex() gives lowercase digits, so the program's image_sha256 must be lowercase too: the two
    // are compared as plain text.
    return QCryptographicHash::hash(
               QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// How a device reported as failed failed: the error's stable name and where it was left.
struct FailedAs {
    std::string error;
    std::string left_in;
};

// A location in `upgraded` must be flashed, one in `failed` must be reported with that error, and
// one in neither must get no request and no JSON entry. The name becomes part of the test's name,
// so it must be unique and hold only letters, digits or underscores.
struct UpgradeCase {
    const char *name;
    // Order matters: the test pairs bus[i] with the i-th device that set_up_bus() returns.
    std::vector<SimDevice> bus;
    std::vector<std::string> selector;  // what follows "upgrade FILE"
    int status;
    std::set<std::string> upgraded;     // locations that must end up with the new firmware
    std::map<std::string, FailedAs> failed; // locations reported as failed, the rest untouched
    std::string message;                // on standard error, when the program refuses
};

// These three differ in both location and serial, so --device and --serial each single out one.
const SimDevice one{"1-1", "PX2-0001"};
const SimDevice two{"1-2", "PX2-0002"};
const SimDevice three{"1-3", "PX2-0003"};

std::vector<UpgradeCase> upgrade_cases()
{
    // A variant keeps the location of the device it copies: failing and denied are both at 1-2, so
    // no case puts them on one bus.
    SimDevice failing = two;
    failing.fails_verify = true;
    SimDevice denied = two;
    denied.denied = true;
    SimDevice bootloader = one;
    bootloader.mode = Mode::Bootloader;
    const SimDevice nowhere{"", "PX2-0002"};         // tells no location
    const SimDevice nowhere_twin{"", "PX2-0002"};    // nor does this one, with the same serial
    const SimDevice nothing_told{"", ""};
    // The expected status is 0 when the chosen devices are upgraded, 1 when one fails its
    // verification, 3 when no device can be chosen and 4 when access is denied. A denied device
    // outweighs a success beside it: AllWithOneDeniedIsDenied expects 1-1 upgraded and still
    // status 4.
    return {
        {"OneDevice", {one}, {}, 0, {"1-1"}, {}, ""},
        {"OneInItsBootloader", {bootloader}, {}, 0, {"1-1"}, {}, ""},
        {"NoDevice", {}, {}, 3, {}, {}, "no Pell x2 on the bus"},
        {"TwoWithoutSelector", {one, two}, {}, 3, {}, {}, "choose one with --device"},
        {"DevicePicksTheSecond", {one, two}, {"--device", "1-2"}, 0, {"1-2"}, {}, ""},
        {"SerialPicksTheFirst", {one, two}, {"--serial", "PX2-0001"}, 0, {"1-1"}, {}, ""},
        {"DeviceMatchesNone", {one, two}, {"--device", "9-9"}, 3, {}, {}, "no Pell x2 at USB location 9-9"},
        {"SerialMatchesNone", {one, two}, {"--serial", "PX2-9999"}, 3, {}, {}, "no Pell x2 with serial"},
        {"AllGoesOnPastAFailure", {one, failing, three}, {"--all"}, 1, {"1-1", "1-3"},
         {{"1-2", {"refused", "bootloader"}}}, ""},
        {"PermissionDenied", {denied}, {}, 4, {}, {{"1-2", {"no_permission", "application"}}},
         "sudo udevadm control --reload-rules"},
        {"AllWithOneDeniedIsDenied", {one, denied}, {"--all"}, 4, {"1-1"},
         {{"1-2", {"no_permission", "application"}}}, "sudo udevadm control --reload-rules"},
        // Followed through its reboots by a serial that another has, or by nothing at all, a
        // device could be mistaken for another: --all touches none of them.
        {"AllRefusesASharedSerialWithoutLocation", {one, nowhere, nowhere_twin}, {"--all"}, 3, {},
         {}, "it could be mistaken for another after a reboot"},
        {"AllRefusesOneThatTellsNothing", {one, nothing_told}, {"--all"}, 3, {}, {},
         "it could be mistaken for another after a reboot"},
    };
}

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const UpgradeCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpgradeTable : public CliTest, public ::testing::WithParamInterface<UpgradeCase>
{
};

// The device holds the new image, verified and marked done, and reports its version.
void expect_upgraded(const pellsim::Device &device, const QJsonObject &entry, Mode mode_before)
{
    const std::vector<uint8_t> flash = device.flash();
    // With four iterators std::equal also compares the lengths, so a flash holding even one byte
    // beyond the image fails.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(), flash.end()));
    EXPECT_TRUE(device.done_received());
    EXPECT_EQ(text_of(entry, "outcome"), "upgraded");
    EXPECT_EQ(text_of(entry, "version_after"), "2.0.0");
    if (mode_before == Mode::Application)
        EXPECT_EQ(text_of(entry, "version_before"), "1.0.0");
    else
        EXPECT_TRUE(entry["version_before"].isNull()); // a bootloader tells no version
    EXPECT_FALSE(entry.contains("reason"));
}

// Checks a run from three sides: exit status and standard error, the JSON document, and what each
// simulated device itself received. A success reported without the flash to match it therefore
// fails.
TEST_P(UpgradeTable, UpgradesExactlyTheChosenDevices)
{
    const UpgradeCase &c = GetParam();
    const std::vector<pellsim::Device *> devices = set_up_bus(c.bus);
    upgrade_test::TempFile file(image);
    std::vector<std::string> args = {"upgrade", file.path(), "--json"};
    args.insert(args.end(), c.selector.begin(), c.selector.end());

    const ProgramRun run = run_cli(args);

    EXPECT_EQ(run.status, c.status) << run.err;
    // An empty message checks nothing, since find() reports an empty string at position 0 of any
    // output.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const QJsonObject document = json_document(run);
    EXPECT_EQ(document["exit_status"].toInt(), c.status);
    // Catches an extra entry that the lookups by location below could miss. AllGoesOnPastAFailure
    // expects 2 + 1 = 3 entries, a refused selection 0.
    EXPECT_EQ(document["devices"].toArray().size(), qsizetype(c.upgraded.size() + c.failed.size()));
    for (size_t i = 0; i < devices.size(); ++i) {
        const pellsim::Device &device = *devices[i];
        const std::string location = c.bus[i].location;
        SCOPED_TRACE(location);
        const QJsonObject entry = device_entry(document, location);
        if (c.upgraded.count(location)) {
            expect_upgraded(device, entry, c.bus[i].mode);
            EXPECT_EQ(text_of(entry, "serial"), c.bus[i].serial);
            EXPECT_EQ(text_of(entry, "image_path"), file.path());
            EXPECT_EQ(entry["image_size"].toDouble(), double(image.size()));
            EXPECT_EQ(text_of(entry, "image_sha256"), sha256_of(image));
            EXPECT_GT(entry["duration_s"].toDouble(), 0.0);
        } else if (c.failed.count(location)) {
            EXPECT_FALSE(device.done_received());
            EXPECT_NE(text_of(entry, "outcome"), "upgraded");
            EXPECT_FALSE(text_of(entry, "reason").empty());
            EXPECT_EQ(text_of(entry, "error"), c.failed.at(location).error);
            EXPECT_EQ(text_of(entry, "left_in"), c.failed.at(location).left_in);
            // Denied access must stop the upgrade before its first request. A device that fails
            // its verification has already been sent some, so this holds for the denied one alone.
            if (c.bus[i].denied) {
                EXPECT_TRUE(device.requests().empty());
            }
        } else {
            // Both checks are needed: a missing JSON entry alone would not show that the device
            // was left alone.
            EXPECT_TRUE(device.requests().empty()) << "a device not chosen was spoken to";
            EXPECT_TRUE(entry.isEmpty());
        }
    }
}

// Tests are named after their case instead of its index, so inserting a row does not rename those
// after it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UpgradeTable, ::testing::ValuesIn(upgrade_cases()),
    [](const ::testing::TestParamInfo<UpgradeCase> &info) { return std::string(info.param.name); });

// What the JSON says of a device that failed: why, in the core's own words, and how far it got.
TEST_F(CliTest, FailedDeviceCarriesTheReasonAndTheStage)
{
    SimDevice failing = one;
    failing.fails_verify = true;
    set_up_bus({failing});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"upgrade", file.path(), "--json"});

    // ASSERT ends the test here, as after another status the checks of the entry would only add
    // follow-on failures.
    ASSERT_EQ(run.status, 1) << run.err;
    const QJsonObject entry = device_entry(json_document(run), "1-1");
    EXPECT_EQ(text_of(entry, "outcome"), "failed");
    EXPECT_EQ(text_of(entry, "stage"), "verifying");
    EXPECT_EQ(text_of(entry, "reason"), "the verify request failed: refused with status -1");
    EXPECT_EQ(text_of(entry, "left_in"), "bootloader");
    // The device started in its application, which tells its version. After the failed
    // verification it stays in the bootloader, so there is no later version to report.
    EXPECT_EQ(text_of(entry, "version_before"), "1.0.0");
    EXPECT_TRUE(entry["version_after"].isNull());
}

// ---- images that must be refused before the bus is even searched ----

struct BadFileCase {
    const char *name;
    // A function instead of a path, because the file belongs in the directory that SetUp() makes
    // for each test, which does not exist yet when the cases are listed.
    std::string (*make)(const std::string &dir); // creates the bad file, returns its path
    const char *why;                              // in the reason
};

std::string missing_file(const std::string &dir)
{
    return dir + "/missing.bin";
}

std::string a_directory(const std::string &)
{
    // This directory is not inside dir_, so TearDown() does not remove it.
    return ::testing::TempDir();
}

std::string empty_file(const std::string &dir)
{
    const std::string path = dir + "/empty.bin";
    std::fclose(std::fopen(path.c_str(), "wb"));
    return path;
}

std::string a_fifo(const std::string &dir)
{
    const std::string path = dir + "/fifo.bin";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // program that did not check the file's type could hang. Mode 0600 lets the owner read it,
    // which leaves the type as the ground for refusal.
    mkfifo(path.c_str(), 0600);
    return path;
}

std::string unreadable_file(const std::string &dir)
{
    const std::string path = dir + "/unreadable.bin";
    std::FILE *file = std::fopen(path.c_str(), "wb");
    // The content is a valid image, so only the permissions can cause the refusal. They are taken
    // away after the writing, which needs them.
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);
    chmod(path.c_str(), 0);
    return path;
}

void PrintTo(const BadFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadFile : public CliTest, public ::testing::WithParamInterface<BadFileCase>
{
  protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // mkdtemp() writes the chosen name over the X's, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pell_cli_XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override
    {
        CliTest::TearDown();
        // This also removes the file of mode 0: deleting needs write permission on the directory,
        // not on the file.
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_P(BadFile, IsRefusedBeforeAnyDeviceIsTouched)
{
    const BadFileCase &c = GetParam();
    // Permission bits do not hold root back, so the expected refusal would not come.
    if (std::string(c.name) == "Unreadable" && geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const std::vector<pellsim::Device *> devices = set_up_bus({one, two});
    const std::string path = c.make(dir_);

    // With --all, both devices would be upgraded if the file were accepted, which gives the checks
    // on their requests something to catch.
    const ProgramRun run = run_cli({"upgrade", path, "--all", "--json"});

    EXPECT_EQ(run.status, 5) << run.err;
    const QJsonObject document = json_document(run);
    EXPECT_NE(text_of(document, "error").find(c.why), std::string::npos)
        << text_of(document, "error");
    EXPECT_TRUE(document["devices"].toArray().isEmpty());
    EXPECT_EQ(pellsim::enumerate_calls(), 0) << "the bus was searched";
    for (const pellsim::Device *device : devices)
        EXPECT_TRUE(device->requests().empty());
}

// The expected texts are fragments, so the wording around them may change. Those for Missing and
// Unreadable come from the system's messages for ENOENT and EACCES.
INSTANTIATE_TEST_SUITE_P(
    Files, BadFile,
    ::testing::Values(BadFileCase{"Missing", missing_file, "No such file"},
                      BadFileCase{"Directory", a_directory, "a directory"},
                      BadFileCase{"Empty", empty_file, "is empty"},
                      BadFileCase{"Fifo", a_fifo, "not a regular file"},
                      BadFileCase{"Unreadable", unreadable_file, "Permission denied"}),
    [](const ::testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

} // namespace
