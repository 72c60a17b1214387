// pell-x2-upgrade as a child process on the emulated bus: the image read once whatever happens
// to its file, file names taken as the bytes given, one program per device, every device asked
// at once, and the live block kept within the terminal.
#include "cli_test_support.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

using namespace cli_kernel;

namespace
{

constexpr auto kEventTime = 60s;

// ---------------------------------------------------------------------------------------------
// The image file changed while the devices reset

enum class Change { SameSizeInPlace, LargerInPlace, RenamedOver, GrownTo3GiB };

struct ChangeCase {
    const char *name;
    Change change;
};

const ChangeCase kChangeCases[] = {
    {"SameSizeInPlace", Change::SameSizeInPlace},
    {"LargerInPlace", Change::LargerInPlace},
    {"RenamedOver", Change::RenamedOver},
    {"GrownTo3GiB", Change::GrownTo3GiB},
};

void PrintTo(const ChangeCase &c, std::ostream *out)
{
    *out << c.name;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes, int flags)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

void change_file(const std::string &path, Change change)
{
    const std::vector<uint8_t> other = make_image(kImagePages, "6.6.6");
    switch (change) {
    case Change::SameSizeInPlace:
        write_file(path, other, O_TRUNC);
        return;
    case Change::LargerInPlace:
        write_file(path, make_image(kImagePages * 2, "6.6.6"), O_TRUNC);
        return;
    case Change::RenamedOver:
        write_file(path + ".new", other, O_TRUNC);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        return;
    case Change::GrownTo3GiB:
        ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0); // sparse: no disk used
        return;
    }
}

class CliImageChanged : public ::testing::TestWithParam<ChangeCase>
{
};

// The requests of an upgrade from the application up to its first reset: version, reset.
constexpr size_t kRequestsToTheReset = 2;

// Both devices get the bytes read at the start, and the report's size and digest are theirs.
// The file changes while both wait for their reset's answer: everything after it (the reboot
// pauses, the writes) comes after the change.
TEST_P(CliImageChanged, WhileTheDevicesResetWritesTheBytesReadFirst)
{
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    std::vector<EmulatedDevice *> devices;
    for (int port : {2, 3}) {
        auto model = pell("PX2-000" + std::to_string(port - 1), Mode::Application, kRebootDelayMs);
        model->hold_replies_from(kRequestsToTheReset);
        devices.push_back(&bus.add(std::move(model), {1, {4, port}}));
    }

    hidbus::ChildProcess child;
    ASSERT_TRUE(child.start({PELL_UPGRADE_CLI, "upgrade", file.path(), "--all", "--json"},
                            child_env(bus)));
    for (EmulatedDevice *device : devices)
        ASSERT_TRUE(device->wait_for_requests(kRequestsToTheReset, kEventTime)) << child.err();
    change_file(file.path(), GetParam().change);
    for (EmulatedDevice *device : devices)
        device->release_replies();
    const hidbus::ChildRun run{child.finish(kUpgradeTime), child.out(), child.err(), ""};
    ASSERT_TRUE(run.status.exited) << told(run);
    EXPECT_EQ(run.status.code, 0) << told(run);
    const QJsonObject document = json_document(run);
    expect_fields(document["image"].toObject(),
                  {{"size", std::to_string(image.size())}, {"sha256", sha256_of(image)}}, "image");
    for (EmulatedDevice *device : devices) {
        expect_upgraded(*device, image);
        expect_fields(device_entry(document, device->location()), upgraded_fields(file, image),
                      device->location());
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CliImageChanged, ::testing::ValuesIn(kChangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// File names are the bytes given

struct NameCase {
    const char *name;
    std::string given;                 // the file named on the command line
    std::vector<std::string> others;   // files next to it, holding another image
};

const NameCase kNameCases[] = {
    // "\xef\xbf\xbd" is U+FFFD, what a lossy conversion would turn "\xff" into.
    {"NotUtf8NextToItsReplacement", "bad\xff.bin", {"bad\xef\xbf\xbd.bin"}},
    {"ReplacementNextToNotUtf8", "bad\xef\xbf\xbd.bin", {"bad\xff.bin"}},
    {"Latin1", "caf\xe9.bin", {}},
};

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliFileName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(CliFileName, FlashesTheFileNamed)
{
    const NameCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile given(image, c.given);
    std::vector<std::unique_ptr<ImageFile>> others;
    for (const std::string &name : c.others)
        others.push_back(std::make_unique<ImageFile>(make_image(kImagePages, "6.6.6"), name));
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs), {1, {4, 2}});

    const hidbus::ChildRun run = run_cli(bus, {"upgrade", given.path(), "--json"}, kUpgradeTime);
    ASSERT_TRUE(run.status.exited) << told(run);
    EXPECT_EQ(run.status.code, 0) << told(run);
    expect_upgraded(device, image);
    EXPECT_EQ(field_text(device_entry(json_document(run), "1-4.2"), "version_after"), "2.0.0");
}

INSTANTIATE_TEST_SUITE_P(Names, CliFileName, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One program per device

enum class Moment { Writing, BootloaderBack, ReadingTheNewVersion };

struct LockCase {
    const char *name;
    Moment moment; // when the second program starts
};

const LockCase kLockCases[] = {
    {"WhileWriting", Moment::Writing},
    // The first program pauses after its reset: the device is back, but still its.
    {"InTheFirstRebootPause", Moment::BootloaderBack},
    // After both reboots and "done", its new application not answering the version request yet.
    {"UntilTheNewVersionIsRead", Moment::ReadingTheNewVersion},
};

void PrintTo(const LockCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliLock : public ::testing::TestWithParam<LockCase>
{
};

// Requests of a whole upgrade from the application up to the new version request: version,
// reset, geometry, 32 writes, verify, reset, done, version.
constexpr size_t kRequestsToTheNewVersion = 39;

// The request whose answer the device holds back until the second program ran; 0 for none (the
// first program's reboot pause is the moment).
size_t held_request(Moment moment)
{
    switch (moment) {
    case Moment::Writing:
        return kRequestsIntoTheWrites;
    case Moment::BootloaderBack:
        return 0;
    case Moment::ReadingTheNewVersion:
        return kRequestsToTheNewVersion;
    }
    return 0;
}

bool reach(const EmulatedDevice &device, Moment moment)
{
    if (moment == Moment::BootloaderBack)
        return device.wait_for_presence(true, Mode::Bootloader, kEventTime);
    return device.wait_for_requests(held_request(moment), kEventTime);
}

TEST_P(CliLock, ASecondUpgradeOfTheDeviceIsRefusedAtOnce)
{
    const LockCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    auto port = pell("PX2-0001", Mode::Application, kRebootDelayMs);
    port->hold_replies_from(held_request(c.moment));
    EmulatedBus bus;
    if (c.moment == Moment::BootloaderBack) // the second program starts within that pause
        bus.keep_real_reboot_pauses();
    EmulatedDevice &device = bus.add(std::move(port), {1, {4, 2}});

    hidbus::ChildProcess first;
    ASSERT_TRUE(first.start({PELL_UPGRADE_CLI, "upgrade", file.path(), "--json"}, child_env(bus)));
    ASSERT_TRUE(reach(device, c.moment)) << first.err();
    const hidbus::ChildRun second = run_cli(bus, {"upgrade", file.path(), "--json"}, kUpgradeTime);
    // Refused while the first still works on the device.
    EXPECT_EQ(device.done_received(), c.moment == Moment::ReadingTheNewVersion);
    EXPECT_FALSE(first.wait_for_output("}", 0ms)) << "the first was done already";
    device.release_replies();
    ASSERT_TRUE(second.status.exited) << told(second);
    EXPECT_EQ(second.status.code, 1) << told(second);
    const std::string in_use = "in use by process " + std::to_string(first.pid());
    EXPECT_EQ(field_text(device_entry(json_document(second), "1-4.2"), "reason"), in_use);

    const hidbus::ExitStatus status = first.finish(kUpgradeTime);
    ASSERT_TRUE(status.exited && status.code == 0) << hidbus::describe(status) << first.err();
    expect_upgraded(device, image);
    // The second program sent nothing: the requests are the first one's alone.
    const std::vector<RequestKind> all = kinds(device.requests());
    EXPECT_EQ(std::count(all.begin(), all.end(), RequestKind::Done), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), RequestKind::Version), 2);
    // The lock went with the first program: a third upgrade may go ahead (its pauses are no
    // moment of this row).
    const hidbus::ChildRun third =
        hidbus::run_child({PELL_UPGRADE_CLI, "upgrade", file.path()},
                          child_env(bus, {hidbus::short_pause_entry()}), kUpgradeTime);
    EXPECT_TRUE(third.status.exited && third.status.code == 0) << told(third);
}

INSTANTIATE_TEST_SUITE_P(Moments, CliLock, ::testing::ValuesIn(kLockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Devices that never answer

TEST(CliListSilent, AsksEveryDeviceAtOnce)
{
    EmulatedBus bus;
    constexpr auto kShortVersionTimeout = 2s;
    bus.cut_reply_waits_to(kShortVersionTimeout);
    std::vector<EmulatedDevice *> devices;
    for (int port = 2; port <= 4; ++port) {
        auto silent = pell("PX2-000" + std::to_string(port));
        silent->model().set_silent(true);
        devices.push_back(&bus.add(std::move(silent), {1, {4, port}}));
    }
    const hidbus::ChildRun run = run_cli(bus, {"list"}, kListTime);
    ASSERT_TRUE(run.status.exited && run.status.code == 0) << told(run);
    std::vector<hidbus::TimePoint> asked;
    for (EmulatedDevice *device : devices) {
        ASSERT_EQ(kinds(device->requests()), std::vector<RequestKind>{RequestKind::Version});
        asked.push_back(device->requests()[0].at);
        EXPECT_NE(run.out.find(device->location() + " "), std::string::npos) << run.out;
    }
    // All asked before the first one's wait ran out: one time-out for all of them.
    const auto [earliest, latest] = std::minmax_element(asked.begin(), asked.end());
    EXPECT_LT(ms_between(*earliest, *latest),
              std::chrono::duration_cast<std::chrono::milliseconds>(kShortVersionTimeout).count());
}

// ---------------------------------------------------------------------------------------------
// The live block on a small terminal

// The lines of the live block (each begins by clearing its line) in `out` from `from` on.
std::vector<std::string> block_lines(const std::string &out, size_t from = 0)
{
    std::vector<std::string> lines;
    const std::string start = "\r\x1b[2K";
    for (size_t at = out.find(start, from); at != std::string::npos; at = out.find(start, at)) {
        at += start.size();
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return lines;
}

struct TerminalCase {
    const char *name;
    unsigned short columns, rows;
    int devices;
    unsigned short resized_to; // columns after a SIGWINCH while writing; 0: no resize
    bool block;                // a live block is drawn (else plain lines)
};

const TerminalCase kTerminalCases[] = {
    {"FortyColumns", 40, 24, 1, 0, true},
    {"FiftyColumns", 50, 24, 1, 0, true},
    {"NarrowedWhileWriting", 80, 24, 1, 40, true},
    {"MoreDevicesThanRows", 80, 3, 3, 0, false},
};

void PrintTo(const TerminalCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliTerminal : public ::testing::TestWithParam<TerminalCase>
{
};

TEST_P(CliTerminal, KeepsTheBlockWithinIt)
{
    const TerminalCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    std::vector<EmulatedDevice *> devices;
    for (int i = 0; i < c.devices; ++i) {
        auto port = pell("PX2-000" + std::to_string(i + 1), Mode::Application, kRebootDelayMs);
        if (c.resized_to) // the writing waits for the resize
            port->hold_replies_from(kRequestsIntoTheWrites);
        devices.push_back(&bus.add(std::move(port), {1, {4, 2 + i}}));
    }
    hidbus::ChildProcess child;
    child.set_terminal_size(c.columns, c.rows);
    ASSERT_TRUE(child.start({PELL_UPGRADE_CLI, "upgrade", file.path(), "--all"},
                            child_env(bus, {"TERM=xterm"}), hidbus::ChildProcess::Output::Terminal));
    size_t from = 0;
    unsigned short width = c.columns;
    if (c.resized_to) {
        ASSERT_TRUE(devices[0]->wait_for_requests(kRequestsIntoTheWrites, kEventTime))
            << child.err();
        ASSERT_TRUE(child.resize_terminal(c.resized_to, c.rows));
        child.send(SIGWINCH);
        std::this_thread::sleep_for(300ms); // a redraw under way may still use the old width
        from = child.out().size();
        width = c.resized_to;
        devices[0]->release_replies();
    }
    const hidbus::ExitStatus status = child.finish(kUpgradeTime);
    ASSERT_TRUE(status.exited && status.code == 0) << hidbus::describe(status) << child.err();
    for (EmulatedDevice *device : devices)
        expect_upgraded(*device, image);
    // The outcomes' colours take no column: what is measured is what the terminal shows.
    const std::string out = std::regex_replace(child.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    if (!c.block) {
        EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
        EXPECT_NE(out.find("1-4.2: writing\n"), std::string::npos) << out;
        return;
    }
    // Only whole redraws after the resize: they begin by moving up to the block's first line.
    from = out.find("\x1b[", from);
    const std::vector<std::string> lines = block_lines(out, from);
    ASSERT_FALSE(lines.empty()) << out;
    bool cut = false;
    for (const std::string &line : lines) {
        EXPECT_LT(line.size(), size_t(width)) << "'" << line << "'";
        cut = cut || line.size() == size_t(width) - 1;
    }
    EXPECT_TRUE(cut) << "the writing lines are wider than the terminal and cut";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CliTerminal, ::testing::ValuesIn(kTerminalCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
