// pell-x2-upgrade as a user meets it on the emulated bus: the options each command takes and
// how its help shows them; what a terminal, a dumb one or a pipe is sent (cursor movement,
// colours).
#include "cli_test_support.h"

#include <algorithm>
#include <regex>

using namespace cli_kernel;

namespace
{

// A plain, case-sensitive substring search: an escape sequence counts as ordinary bytes, and an
// empty piece would be found in every text.
bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// One command line tried on a bus with no device. Exit status 2 goes with a command line that is
// refused, 0 with help, and 3 with one that was accepted and then found nothing to upgrade.
struct OptionsCase {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for an image file
    int status;
    std::vector<std::string> shown;     // on standard output or error
    std::vector<std::string> not_shown; // on neither
};

// The absent device is what lets the --wait rows end quickly: in "upgrade FILE --wait 0" the 0 is
// taken as the time, so the run reaches the search and exits with 3. Were it taken as a second
// file, the "takes one firmware file" message would appear instead.
const OptionsCase kOptionsCases[] = {
    {"NoCommandNamesEveryCommand", {}, 2, {"no command given (list, upgrade, station or history)"}, {}},
    {"UnknownCommandNamesEveryCommand",
     {"flash"},
     2,
     {"unknown command 'flash' (list, upgrade, station or history)"},
     {}},
    {"StationHelpShowsTheStationsOptions",
     {"station", "--help"},
     0,
     {"Usage: pell-x2-upgrade station FILE", "--port", "--serial-prefix", "--expect-version",
      "--sha256", "--log", "--jobs", "--json"},
     {"--device", "--wait", "--all", "Exit status"}},
    {"UpgradeHelpShowsTheUpgradesOptions",
     {"upgrade", "--help"},
     0,
     {"Usage: pell-x2-upgrade upgrade FILE", "--device", "--serial", "--all", "--wait"},
     {"--port", "--jobs", "station:"}},
    {"ListHelpShowsTheListsOptions",
     {"list", "--help"},
     0,
     {"Usage: pell-x2-upgrade list [--json]", "--json"},
     {"--device", "--port", "--wait"}},
    {"HelpAfterTheFileIsTheCommandsHelp",
     {"upgrade", "FILE", "-h"},
     0,
     {"Usage: pell-x2-upgrade upgrade FILE", "--wait"},
     {"--port"}},
    {"GeneralHelpNamesEveryCommand",
     {"--help"},
     0,
     {"pell-x2-upgrade list", "pell-x2-upgrade upgrade", "pell-x2-upgrade station", "--port",
      "--device", "--wait [SECONDS]"},
     {"--wait[=SECONDS]"}},
    // --wait takes its time from the next word when that is a number, and not otherwise.
    {"WaitTimeAsTheNextWord",
     {"upgrade", "FILE", "--wait", "0"},
     3,
     {"no Pell x2 on the bus"},
     {"takes one firmware file"}},
    {"WaitTimeAfterAnEqualsSign", {"upgrade", "FILE", "--wait=0"}, 3, {"no Pell x2 on the bus"}, {}},
    {"WaitBeforeTheFile", {"upgrade", "--wait", "0", "FILE"}, 3, {"no Pell x2 on the bus"}, {}},
    {"WaitWithANegativeTime",
     {"upgrade", "FILE", "--wait=-1"},
     2,
     {"--wait needs a number of seconds, not '-1'"},
     {}},
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const OptionsCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliOptions : public ::testing::TestWithParam<OptionsCase>
{
};

TEST_P(CliOptions, AreTakenAsTheHelpShowsThem)
{
    const OptionsCase &c = GetParam();
    const ImageFile file(make_image(kImagePages, "2.0.0"));
    std::vector<std::string> args = c.args;
    // Only a whole word equal to "FILE" is replaced, so words such as "--wait=0" stay as they are.
    // Both values must be std::string, because std::replace takes them as one type.
    std::replace(args.begin(), args.end(), std::string("FILE"), file.path());
    // Left empty on purpose: the rows that expect status 3 depend on it.
    EmulatedBus bus;

    const hidbus::ChildRun run = run_cli(bus, args, kListTime);

    EXPECT_TRUE(run.status.exited && run.status.code == c.status) << told(run);
    // Help and refusals may go to different streams. Joining them lets a row name its text without
    // saying where it appears, and makes not_shown cover both.
    const std::string both = run.out + run.err;
    for (const std::string &piece : c.shown)
        EXPECT_TRUE(has(both, piece)) << "missing '" << piece << "'\n" << told(run);
    for (const std::string &piece : c.not_shown)
        EXPECT_FALSE(has(both, piece)) << "unexpected '" << piece << "'\n" << told(run);
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Words, CliOptions, ::testing::ValuesIn(kOptionsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what the terminal is sent ----

using Output = hidbus::ChildProcess::Output;

// Redrawing and colour are separate expectations: NO_COLOR=1 on a terminal still redraws, and
// --color=always on a pipe colours without redrawing.
struct LookCase {
    const char *name;
    Output output;
    std::vector<std::string> env; // TERM and NO_COLOR ("NAME=": set but empty, as if unset)
    std::vector<std::string> args;
    bool redraws; // the device's line is redrawn in place, else a line per event
    bool colors;  // the outcome in its colour
};

const LookCase kLookCases[] = {
    {"Terminal", Output::Terminal, {"TERM=xterm", "NO_COLOR="}, {}, true, true},
    {"DumbTerminal", Output::Terminal, {"TERM=dumb", "NO_COLOR="}, {}, false, false},
    {"TerminalWithoutTerm", Output::Terminal, {"TERM=", "NO_COLOR="}, {}, false, false},
    {"NoColor", Output::Terminal, {"TERM=xterm", "NO_COLOR=1"}, {}, true, false},
    {"ColorNever", Output::Terminal, {"TERM=xterm", "NO_COLOR="}, {"--color=never"}, true, false},
    {"ColorAlwaysOverridesNoColor",
     Output::Terminal,
     {"TERM=xterm", "NO_COLOR=1"},
     {"--color=always"},
     true,
     true},
    {"Pipe", Output::Pipe, {"TERM=xterm", "NO_COLOR="}, {}, false, false},
    {"PipeColorAlways", Output::Pipe, {"TERM=xterm", "NO_COLOR="}, {"--color=always"}, false, true},
};

void PrintTo(const LookCase &c, std::ostream *out)
{
    *out << c.name;
}

class CliLook : public ::testing::TestWithParam<LookCase>
{
};

TEST_P(CliLook, FollowsWhatTheTerminalCanShow)
{
    const LookCase &c = GetParam();
    const std::vector<uint8_t> image = make_image(kImagePages, "2.0.0");
    const ImageFile file(image);
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, kRebootDelayMs), {1, {4, 2}});
    // Started directly because run_cli takes neither an output kind nor extra environment.
    // Declared after the bus and the file, it is destroyed before them.
    hidbus::ChildProcess child;
    std::vector<std::string> argv = {PELL_UPGRADE_CLI, "upgrade", file.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    ASSERT_TRUE(child.start(argv, child_env(bus, c.env), c.output)) << child.error();
    const hidbus::ExitStatus status = child.finish(kUpgradeTime);

    ASSERT_TRUE(status.exited && status.code == 0) << hidbus::describe(status) << child.err();
    expect_upgraded(device, image);
    const std::string out = child.out();
    // Matches cursor movement and erasing but not colour: "\x1b[2K" fits, while "\x1b[32m" does
    // not, as its final letter is m.
    const std::regex cursor_moves(R"(\x1b\[\d*[ABCDHJK])");
    EXPECT_EQ(std::regex_search(out, cursor_moves), c.redraws) << out;
    if (!c.redraws) {
        EXPECT_TRUE(has(out, "1-4.2: writing\n")) << out; // a terminal ends it with "\r\n"
    }
    // The colour must be reset right after the word, before the versions.
    EXPECT_EQ(has(out, "\x1b[32mupgraded\x1b[0m 1.0.0 -> 2.0.0"), c.colors) << out;
    // This prefix begins the foreground codes 30 to 37, so a row without colours also fails on a
    // colour other than the green above.
    EXPECT_EQ(has(out, "\x1b[3"), c.colors) << "no other colour: " << out;
    // The match stays within one line and needs the stage before the rate, so a rate printed for
    // the writing ahead of "verifying" is accepted.
    EXPECT_FALSE(std::regex_search(out, std::regex(R"((verifying|restarting)[^\n]*KiB/s)")))
        << "the rate and the time left stay with the writing: " << out;
}

INSTANTIATE_TEST_SUITE_P(Outputs, CliLook, ::testing::ValuesIn(kLookCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
