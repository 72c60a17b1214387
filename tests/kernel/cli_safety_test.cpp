// pell-x2-upgrade in a user's hands, as a child process on the emulated bus: hostile device
// texts never reach the terminal raw, a signal never strands a device, a lost output never cuts
// an upgrade short, closed standard streams never become the device, the image is read once,
// file names are the bytes given, and a second program never works on a device in use.
#include "cli_test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

using namespace cli_kernel;

namespace
{

constexpr auto kEventTime = 60s; // for a stage of an upgrade to come, on a loaded machine
// A version request that is never answered times out after 10 s in the program.
constexpr auto kVersionTimeout = 10s;
// A reboot pause long enough to send a signal within it after seeing the device leave.
constexpr auto kSignalledPause = 700ms;

// A started program on `bus`, for the tests that act while it runs.
struct Started {
    std::unique_ptr<hidbus::ChildProcess> child = std::make_unique<hidbus::ChildProcess>();
    hidbus::ExitStatus finish() { return child->finish(kUpgradeTime); }
    std::string told() const
    {
        return "stdout:\n" + child->out() + "stderr:\n" + child->err();
    }
};

Started start_cli(const EmulatedBus &bus, const std::vector<std::string> &args,
                  hidbus::ChildProcess::Output output = hidbus::ChildProcess::Output::Pipe,
                  std::vector<std::string> env = {}, const char *program = PELL_UPGRADE_CLI)
{
    Started started;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(started.child->start(argv, child_env(bus, env), output)) << started.child->error();
    return started;
}

size_t count_of(const EmulatedDevice &device, RequestKind kind)
{
    const std::vector<RequestKind> all = kinds(device.requests());
    return size_t(std::count(all.begin(), all.end(), kind));
}

// The model waits in its bootloader: back on the bus there, the image not verified, no "done".
void expect_left_in_bootloader(const EmulatedDevice &device)
{
    EXPECT_TRUE(device.wait_for_presence(true, Mode::Bootloader, 10s)) << device.location();
    EXPECT_FALSE(device.verified());
    EXPECT_FALSE(device.done_received());
}

// ---------------------------------------------------------------------------------------------
// Device texts on a terminal

// Texts a hostile device tells: an OSC 52 (sets the clipboard), a screen clear, BEL, CR, BS, a
// newline, a C1 control, a right-to-left override and a zero-width space.
const std::string kSerial = "PX2\x1b]52;c;aGk=\x07\b\xe2\x80\xae" "01\xe2\x80\x8b";
const std::string kSerialShown = "PX2\\x1b]52;c;aGk=\\x07\\x08\\u202e01\\u200b";
const std::string kManufacturer = "Van\x1b[2J\nto\xc2\x9b";
const std::string kManufacturerShown = "Van\\x1b[2J\\x0ato\\u009b";
const std::string kVersion = "1\x1b[31m\r\xe2\x80\xae.0";
const std::string kVersionShown = "1\\x1b[31m\\x0d\\u202e.0";

// Where a byte that a terminal obeys, and did not come from the program itself, sits in
// `text`; npos when there is none. The program's own redraw sequences and outcome colours and,
// where the trace draws its progress bar, carriage returns are its own.
size_t obeyed_byte(std::string text, bool own_redraws, bool own_returns)
{
    if (own_redraws) {
        text = std::regex_replace(text, std::regex("\r\x1b\\[2K|\x1b\\[[0-9]*A\r\x1b\\[J|\x1b\\[[0-9]+A"), "");
        text = std::regex_replace(
            text, std::regex("\x1b\\[3[123]m(upgraded|failed|skipped)\x1b\\[0m"), "$1");
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || (own_returns && byte == '\r'))
            continue;
        if (byte < 0x20 || byte == 0x7F)
            return i;
        if (text.compare(i, 3, "\xe2\x80\xae") == 0 || text.compare(i, 3, "\xe2\x80\x8b") == 0 ||
            (byte == 0xC2 && i + 1 < text.size() && (text[i + 1] & 0xE0) == 0x80))
            return i;
    }
    return std::string::npos;
}

struct TextCase {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for the image file
    bool on_terminal;
    bool second_device; // a second Pell x2, so that the candidates are listed
    bool check_err;     // the texts show on standard error (else standard output)
    int status;
    std::vector<std::string> shown; // escaped texts that must be there
};

const TextCase kTextCases[] = {
    {"List", {"list"}, false, false, false, 0, {kSerialShown, kVersionShown}},
    {"ListTrace", {"list", "-vv"}, false, false, true, 0, {kSerialShown, kManufacturerShown}},
    {"UpgradeSummary", {"upgrade", "FILE"}, false, false, false, 0,
     {"(serial " + kSerialShown + "): upgraded " + kVersionShown + " -> 2.0.0"}},
    {"UpgradeTrace", {"upgrade", "FILE", "-v"}, false, false, true, 0, {kManufacturerShown}},
    {"UpgradeOnTerminal", {"upgrade", "FILE"}, true, false, false, 0, {kSerialShown}},
    {"Candidates", {"upgrade", "FILE"}, false, true, true, 3, {kSerialShown}},
};

void PrintTo(const TextCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliDeviceText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(CliDeviceText, ReachesTheTerminalEscaped)
{
    const TextCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    auto port = pell(kSerial, Mode::Application, kRebootDelayMs);
    port->set_strings(kManufacturer, "Pell\x07 x2\b");
    port->model().set_app_version(kVersion);
    EmulatedBus bus;
    bus.add(std::move(port), {1, {4, 2}});
    if (c.second_device)
        bus.add(pell("PX2-0002", Mode::Application, kRebootDelayMs), {1, {4, 3}});
    ASSERT_EQ(bus.error(), "");
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("FILE"), file.path());

    Started run = start_cli(bus, args,
                            c.on_terminal ? hidbus::ChildProcess::Output::Terminal
                                          : hidbus::ChildProcess::Output::Pipe);
    const hidbus::ExitStatus status = run.finish();
    ASSERT_TRUE(status.exited) << run.told();
    EXPECT_EQ(status.code, c.status) << run.told();
    const std::string out = run.child->out(), err = run.child->err();
    const std::string &shown = c.check_err ? err : out;
    for (const std::string &text : c.shown)
        EXPECT_NE(shown.find(text), std::string::npos) << text << " missing:\n" << run.told();
    const size_t in_out = obeyed_byte(out, c.on_terminal, false);
    EXPECT_EQ(in_out, std::string::npos) << "stdout at " << in_out << ":\n" << out;
    const size_t in_err = obeyed_byte(err, false, true);
    EXPECT_EQ(in_err, std::string::npos) << "stderr at " << in_err << ":\n" << err;
}

INSTANTIATE_TEST_SUITE_P(Hostile, CliDeviceText, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The document keeps the device's own words, exactly.
TEST(CliDeviceText, JsonKeepsTheExactText)
{
    auto port = pell(kSerial);
    port->model().set_app_version(kVersion);
    EmulatedBus bus;
    bus.add(std::move(port), {1, {4, 2}});
    const hidbus::ChildRun run = run_cli(bus, {"list", "--json"}, kListTime);
    ASSERT_TRUE(run.status.exited && run.status.code == 0) << told(run);
    const QJsonObject entry = device_entry(json_document(run), "1-4.2");
    EXPECT_EQ(field_text(entry, "serial"), kSerial);
    EXPECT_EQ(field_text(entry, "version"), kVersion);
}

// The product's own upgrade of a hostile device is in its history; `history` on a terminal shows
// the device's texts escaped, its JSON Lines keep them exactly.
TEST(CliDeviceText, HistoryShowsItEscapedAndKeepsItInJson)
{
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    auto port = pell(kSerial, Mode::Application, kRebootDelayMs);
    port->model().set_app_version(kVersion);
    EmulatedBus bus;
    bus.add(std::move(port), {1, {4, 2}});
    ASSERT_EQ(bus.error(), "");
    const hidbus::ChildRun upgraded = run_cli(bus, {"upgrade", file.path()}, kUpgradeTime);
    ASSERT_TRUE(upgraded.status.exited && upgraded.status.code == 0) << told(upgraded);

    Started shown = start_cli(bus, {"history"}, hidbus::ChildProcess::Output::Terminal);
    const hidbus::ExitStatus status = shown.finish();
    ASSERT_TRUE(status.exited && status.code == 0) << shown.told();
    const std::string out = shown.child->out();
    EXPECT_NE(out.find(kSerialShown.substr(0, 11) + "~"), std::string::npos) << out;
    EXPECT_NE(out.find("upgraded"), std::string::npos) << out;
    const size_t obeyed = obeyed_byte(out, false, true);
    EXPECT_EQ(obeyed, std::string::npos) << "stdout at " << obeyed << ":\n" << out;

    const hidbus::ChildRun json = run_cli(bus, {"history", "--json"}, kListTime);
    ASSERT_TRUE(json.status.exited && json.status.code == 0) << told(json);
    const QJsonObject row = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(field_text(row, "serial"), kSerial);
    EXPECT_EQ(field_text(row, "version_before"), kVersion);
    EXPECT_EQ(field_text(row, "version_after"), "2.0.0");
    EXPECT_EQ(field_text(row, "location"), "1-4.2");
    EXPECT_EQ(field_text(row, "program"), "pell-x2-upgrade");
}

// A serial with characters beyond ASCII is shown under a UTF-8 locale (hidapi converts the
// device's texts with the locale's character type).
TEST(CliDeviceText, NonAsciiSerialIsShown)
{
    const std::string serial = "PX2-\xc3\x9cn\xc3\xaf-\xe2\x82\xac";
    EmulatedBus bus;
    bus.add(pell(serial), {1, {4, 2}});
    Started run = start_cli(bus, {"list"}, hidbus::ChildProcess::Output::Pipe,
                            {"LC_ALL=C.UTF-8"});
    const hidbus::ExitStatus status = run.finish();
    ASSERT_TRUE(status.exited && status.code == 0) << run.told();
    EXPECT_NE(run.child->out().find("1-4.2            application " + serial), std::string::npos)
        << run.told();
}

// ---------------------------------------------------------------------------------------------
// Signals

enum class When {
    ListAsking,       // list waits for a version that never comes
    BeforeFirstReset, // upgrade waits for the version before its reset
    FirstReboot,      // the device is away after its first reset
    Writing,          // ten flash writes are in
    SecondReboot,     // the device is away after the verify
};

struct SignalCase {
    const char *name;
    When when;
    int signal;
    bool twice;   // a second signal follows the first
    bool verbose; // -v: the device trace (its progress bar ends lines with "\r") on stderr
    const char *outcome;   // in the document; null: no document (list)
    const char *said;      // on stderr
};

const SignalCase kSignalCases[] = {
    {"IntWhileListing", When::ListAsking, SIGINT, false, false, nullptr, "interrupted by signal 2"},
    {"TermBeforeFirstReset", When::BeforeFirstReset, SIGTERM, false, false, "interrupted",
     "interrupted by signal 15"},
    {"IntInFirstReboot", When::FirstReboot, SIGINT, false, false, "upgraded",
     "finishing the upgrade of 1-4.2 (serial PX2-0001)"},
    {"TermWhileWriting", When::Writing, SIGTERM, false, true, "upgraded",
     "finishing the upgrade of 1-4.2 (serial PX2-0001)"},
    {"HupInSecondReboot", When::SecondReboot, SIGHUP, false, false, "upgraded",
     "finishing the upgrade of 1-4.2 (serial PX2-0001)"},
    {"SecondIntAborts", When::Writing, SIGINT, true, false, "interrupted", "aborting"},
};

void PrintTo(const SignalCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliSignal : public ::testing::TestWithParam<SignalCase>
{
};

// Waits until the program is where the case sends its signal.
bool reach(const EmulatedDevice &device, When when)
{
    switch (when) {
    case When::ListAsking:
    case When::BeforeFirstReset:
        return device.wait_for_requests(1, kEventTime);
    case When::FirstReboot:
        return device.wait_for_presence(false, Mode::Application, kEventTime);
    case When::Writing:
        return device.wait_for_requests(12, kEventTime); // version, mem and ten writes
    case When::SecondReboot:
        return device.wait_for_presence(false, Mode::Bootloader, kEventTime);
    }
    return false;
}

TEST_P(CliSignal, NeverStrandsTheDevice)
{
    const SignalCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    auto port = pell("PX2-0001", Mode::Application, kRebootDelayMs);
    const bool silent = c.when == When::ListAsking || c.when == When::BeforeFirstReset;
    port->model().set_silent(silent);
    EmulatedBus bus;
    if (c.when == When::FirstReboot || c.when == When::SecondReboot) // sent during the pause
        bus.cut_reboot_pauses_to(kSignalledPause);
    EmulatedDevice &device = bus.add(std::move(port), {1, {4, 2}});
    std::vector<std::string> args{"upgrade", file.path(), "--json"};
    if (c.when == When::ListAsking)
        args = {"list", "--json"};
    if (c.verbose)
        args.push_back("-v");

    Started run = start_cli(bus, args);
    ASSERT_TRUE(reach(device, c.when)) << run.told();
    const auto sent = hidbus::Clock::now();
    run.child->send(c.signal);
    if (c.twice) {
        ASSERT_TRUE(run.child->wait_for_error("a second signal aborts it", kEventTime))
            << run.told();
        run.child->send(c.signal);
    }
    const hidbus::ExitStatus status = run.finish();
    ASSERT_TRUE(status.exited) << hidbus::describe(status) << run.told();
    EXPECT_EQ(status.code, 128 + c.signal) << run.told();
    const std::string err = run.child->err();
    const size_t said = err.find(c.said);
    ASSERT_NE(said, std::string::npos) << run.told();
    const size_t line = err.rfind("pell-x2-upgrade:", said);
    EXPECT_TRUE(line == 0 || (line != std::string::npos && err[line - 1] == '\n'))
        << "the message starts a line of its own:\n" << err;

    if (silent) {
        // Ended at once: the unanswered version request did not run out first.
        EXPECT_LT(ms_between(sent, hidbus::Clock::now()),
                  std::chrono::duration_cast<std::chrono::milliseconds>(kVersionTimeout).count());
        EXPECT_EQ(kinds(device.requests()), std::vector<RequestKind>{RequestKind::Version});
    }
    if (!c.outcome) {
        EXPECT_EQ(run.child->out(), "");
        return;
    }
    const hidbus::ChildRun as_run{status, run.child->out(), err, ""};
    const QJsonObject document = json_document(as_run);
    EXPECT_EQ(field_text(document, "exit_status"), std::to_string(128 + c.signal));
    const QJsonObject entry = device_entry(document, "1-4.2");
    EXPECT_EQ(field_text(entry, "outcome"), c.outcome) << run.told();
    if (std::string(c.outcome) == "upgraded") {
        expect_upgraded(device, image);
        EXPECT_EQ(count_of(device, RequestKind::Done), 1u);
    } else if (c.twice) {
        EXPECT_EQ(field_text(entry, "stage"), "writing");
        expect_left_in_bootloader(device);
        // A later upgrade recovers it.
        const hidbus::ChildRun again = run_cli(bus, {"upgrade", file.path()}, kUpgradeTime);
        EXPECT_TRUE(again.status.exited && again.status.code == 0) << told(again);
        expect_upgraded(device, image);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, CliSignal, ::testing::ValuesIn(kSignalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Standard streams that cannot be written, or are closed

using Output = hidbus::ChildProcess::Output;

struct StreamCase {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for the image file
    Output output;
    int closed_fd;       // -1: none; 0 or 2 closed in the child
    bool demo;           // the demo program over its own simulated device
    int status;
    const char *said;    // on stderr; null: nothing is required
    bool upgrades;       // the emulated device must end up upgraded
};

const StreamCase kStreamCases[] = {
    {"UpgradeIntoAClosedPipe", {"upgrade", "FILE"}, Output::ReaderGone, -1, false, 6,
     "write error: Broken pipe", true},
    {"JsonToAFullDisk", {"upgrade", "FILE", "--json"}, Output::Full, -1, false, 6,
     "write error: No space left on device", true},
    {"ListToAFullDisk", {"list"}, Output::Full, -1, false, 6,
     "write error: No space left on device", false},
    {"ListJsonToAFullDisk", {"list", "--json"}, Output::Full, -1, false, 6,
     "write error: No space left on device", false},
    {"HelpToAFullDisk", {"--help"}, Output::Full, -1, false, 6,
     "write error: No space left on device", false},
    {"StdoutClosed", {"upgrade", "FILE"}, Output::Closed, -1, false, 0, nullptr, true},
    {"StderrClosed", {"upgrade", "FILE", "-v"}, Output::Pipe, 2, false, 0, nullptr, true},
    {"StdinClosed", {"upgrade", "FILE"}, Output::Pipe, 0, false, 0, nullptr, true},
    {"DemoListToAFullDisk", {"list"}, Output::Full, -1, true, 6,
     "write error: No space left on device", false},
    {"DemoStdoutClosed", {"upgrade", "FILE"}, Output::Closed, -1, true, 0, nullptr, false},
};

void PrintTo(const StreamCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliStreams : public ::testing::TestWithParam<StreamCase>
{
};

TEST_P(CliStreams, NeverCutAnUpgradeShortAndTellTheLoss)
{
    const StreamCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    EmulatedDevice &device =
        bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs), {1, {4, 2}});
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("FILE"), file.path());

    Started run;
    std::vector<std::string> argv{c.demo ? PELL_UPGRADE_DEMO : PELL_UPGRADE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    if (c.closed_fd >= 0)
        run.child->close_in_child(c.closed_fd);
    ASSERT_TRUE(run.child->start(argv, c.demo ? hidbus::short_pause_environment() : child_env(bus),
                                 c.output))
        << run.child->error();
    const hidbus::ExitStatus status = run.finish();
    ASSERT_TRUE(status.exited) << hidbus::describe(status) << run.told();
    EXPECT_EQ(status.code, c.status) << run.told();
    if (c.said) {
        EXPECT_NE(run.child->err().find(std::string("pell-x2-upgrade: ") + c.said),
                  std::string::npos)
            << run.told();
    }
    if (c.upgrades) {
        expect_upgraded(device, image);
        // Nothing but requests reached the device: no text written into its node.
        for (RequestKind kind : kinds(device.requests()))
            EXPECT_NE(kind, RequestKind::Unknown);
    }
    EXPECT_EQ(bus.error(), "");
}

INSTANTIATE_TEST_SUITE_P(Lost, CliStreams, ::testing::ValuesIn(kStreamCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The demo program defers a signal during its upgrade just the same.
TEST(CliDemo, SignalDuringTheUpgradeLetsItFinish)
{
    const ImageFile file(make_image(kImagePages, "2.0.0"));
    hidbus::ChildProcess child;
    // -v: the log line that tells the reset has been asked for.
    ASSERT_TRUE(child.start({PELL_UPGRADE_DEMO, "-v", "upgrade", file.path(), "--json"},
                            with_short_pauses({})));
    ASSERT_TRUE(child.wait_for_error("device not in bootloader", kEventTime)) << child.err();
    child.send(SIGINT);
    const hidbus::ExitStatus status = child.finish(kUpgradeTime);
    ASSERT_TRUE(status.exited) << hidbus::describe(status) << child.err();
    EXPECT_EQ(status.code, 130) << child.err();
    EXPECT_NE(child.err().find("finishing the upgrade of 1-1"), std::string::npos) << child.err();
    const QJsonObject document = json_document({status, child.out(), child.err(), ""});
    EXPECT_EQ(field_text(device_entry(document, "1-1"), "outcome"), "upgraded");
}

// The demo's devices: the one chosen fails at the step chosen, the others go on.
struct DemoFailureCase {
    const char *step; // PELL_DEMO_FAIL's
    const char *stage; // how far the failing upgrade got
    const char *left_in;
};

const DemoFailureCase kDemoFailureCases[] = {
    {"reboot", "rebooting", "application"},
    {"write", "writing", "bootloader"},
    {"verify", "verifying", "bootloader"},
    {"done", "restarting", "application"},
};

void PrintTo(const DemoFailureCase &c, std::ostream *out)
{
    *out << c.step;
}

class CliDemoDevices : public ::testing::TestWithParam<DemoFailureCase>
{
};

TEST_P(CliDemoDevices, OneFailsAtTheChosenStep)
{
    const DemoFailureCase &c = GetParam();
    const ImageFile file(make_image(kImagePages, "2.0.0"));
    const hidbus::ChildRun run = hidbus::run_child(
        {PELL_UPGRADE_DEMO, "upgrade", file.path(), "--all", "--json"},
        with_short_pauses({"PELL_DEMO_DEVICES=3", std::string("PELL_DEMO_FAIL=2:") + c.step}),
        kUpgradeTime);

    EXPECT_TRUE(run.status.exited && run.status.code == 1) << told(run);
    const QJsonObject document = json_document(run);
    for (const char *location : {"1-1", "1-3"})
        EXPECT_EQ(field_text(device_entry(document, location), "outcome"), "upgraded") << location;
    const QJsonObject failed = device_entry(document, "1-2");
    EXPECT_EQ(field_text(failed, "outcome"), "failed");
    EXPECT_EQ(field_text(failed, "stage"), c.stage);
    EXPECT_EQ(field_text(failed, "left_in"), c.left_in);
}

INSTANTIATE_TEST_SUITE_P(Steps, CliDemoDevices, ::testing::ValuesIn(kDemoFailureCases),
                         [](const auto &info) { return std::string(info.param.step); });

} // namespace
