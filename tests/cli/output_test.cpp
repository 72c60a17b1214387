// What a person sees of pell-x2-upgrade: the listing, the progress on a terminal and elsewhere,
// and the refusal of a wrong command line.
#include "cli_fixture.h"

#include <algorithm>
#include <cstdlib>

using namespace cli_test;
using pellsim::Mode;

namespace
{

const std::vector<uint8_t> image = upgrade_test::make_image(96 * upgrade_test::PAGE, "2.0.0");

// options_test.cpp has a helper and an image of the same names; the unnamed namespaces keep them
// apart at link time.
bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// The line of `text` that starts with `head`; empty when there is none.
std::string line_starting(const std::string &text, const std::string &head)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // The head is compared only where a line starts, so the same words further along a line do
        // not count. A last line without "\n" is found too, because its end was set to the size of
        // the text.
        if (text.compare(at, head.size(), head) == 0)
            return text.substr(at, end - at);
        at = end + 1;
    }
    return std::string();
}

TEST_F(CliTest, ListShowsEveryDeviceAndTheFixForOneThatMayNotBeOpened)
{
    // An application that may be opened, a bootloader, and, through the true in the last entry, an
    // application that may not. The listing has to show all three although the status is 4.
    set_up_bus({{"1-1", "PX2-0001"},
                {"1-2", "PX2-0002", Mode::Bootloader},
                {"1-3", "PX2-0003", Mode::Application, true}});

    const ProgramRun run = run_cli({"list"});

    EXPECT_EQ(run.status, 4);
    // A version of "-" goes with the bootloader, "?" with an application that could not be opened
    // to ask for it.
    const std::vector<std::vector<std::string>> expected = {
        {"1-1", "application", "PX2-0001", "1.0.0", "ok"},
        {"1-2", "bootloader", "PX2-0002", "-", "ok"},
        {"1-3", "application", "PX2-0003", "?", "no permission"}};
    for (const std::vector<std::string> &columns : expected) {
        // The added space keeps "1-1" from matching a location such as "1-10".
        const std::string line = line_starting(run.out, columns[0] + " ");
        // The pattern wants a space after each column, the last one too, hence the space added to
        // the line when it is searched. regex_escape keeps the dots of "1.0.0" and the "?" from
        // acting as pattern signs.
        std::string pattern;
        for (const std::string &column : columns)
            pattern += regex_escape(column) + " +";
        EXPECT_TRUE(std::regex_search(line + " ", std::regex(pattern))) << run.out;
    }
    EXPECT_TRUE(has(run.err, "1-3 (serial PX2-0003): permission denied")) << run.err;
    EXPECT_TRUE(has(run.err, "70-pell-x2.rules")) << run.err;
    EXPECT_TRUE(has(run.err, "sudo udevadm control --reload-rules && sudo udevadm trigger"));
    // Only the application that may be opened was asked anything.
    const std::vector<pellsim::Device *> devices = pellsim::devices();
    EXPECT_FALSE(devices[0]->requests().empty());
    EXPECT_TRUE(devices[1]->requests().empty());
    EXPECT_TRUE(devices[2]->requests().empty());
}

TEST_F(CliTest, ListAsJson)
{
    set_up_bus({{"1-1", "PX2-0001"}, {"1-2", "PX2-0002", Mode::Bootloader, true}});

    const ProgramRun run = run_cli({"list", "--json"});

    EXPECT_EQ(run.status, 4);
    const QJsonObject document = json_document(run);
    const QJsonObject app = device_entry(document, "1-1");
    EXPECT_EQ(text_of(app, "mode"), "application");
    EXPECT_EQ(text_of(app, "serial"), "PX2-0001");
    EXPECT_EQ(text_of(app, "version"), "1.0.0");
    EXPECT_TRUE(app["may_open"].toBool());
    const QJsonObject boot = device_entry(document, "1-2");
    EXPECT_EQ(text_of(boot, "mode"), "bootloader");
    // isNull is false for a missing key, so the key has to be there and hold null.
    EXPECT_TRUE(boot["version"].isNull());
    EXPECT_FALSE(boot["may_open"].toBool());
    EXPECT_TRUE(has(text_of(document, "permission_fix"), "udevadm"));
}

TEST_F(CliTest, ListWithNoDeviceSaysSo)
{
    set_up_bus({});

    const ProgramRun run = run_cli({"list"});

    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(has(run.err, "no Pell x2 on the bus")) << run.err;
}

TEST_F(CliTest, SeveralWithoutSelectorAreListedWithHowToChoose)
{
    set_up_bus({{"1-1", "PX2-0001"}, {"1-2", "PX2-0002"}});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"upgrade", file.path()});

    // The same status as for an empty bus: in both cases no device could be settled on.
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(upgrade_test::appears_in_order(
        run.err, {"--device LOCATION", "--serial SERIAL", "--all", "1-1", "PX2-0001", "1-2",
                  "PX2-0002"}));
}

// Off a terminal: a plain line for each stage, then how it ended; nothing redrawn.
TEST_F(CliTest, PlainLinesWhenNotATerminal)
{
    set_up_bus({{"1-1", "PX2-0001"}});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"upgrade", file.path()}, false);

    EXPECT_EQ(run.status, 0) << run.err;
    // The last piece stops after "in " because the time taken differs from run to run.
    EXPECT_TRUE(upgrade_test::appears_in_order(
        run.out, {"1-1: rebooting\n", "1-1: writing\n", "1-1: verifying\n", "1-1: restarting\n",
                  "1-1 (serial PX2-0001): upgraded 1.0.0 -> 2.0.0 in "}));
    // find_first_of looks for either character: a carriage return or an escape would mean that
    // something is redrawn.
    EXPECT_EQ(run.out.find_first_of("\r\x1b"), std::string::npos) << run.out;
    EXPECT_FALSE(has(run.out, "Device Used")) << "the device trace belongs elsewhere";
}

// TERM for the life of the object: whether a terminal moves its cursor depends on it.
class TermScope
{
  public:
    explicit TermScope(const char *term)
    {
        // The pointer from getenv may not outlast the setenv below, so the value is copied first.
        // had_ keeps an unset TERM apart from an empty one, so that the destructor can unset it
        // again.
        const char *saved = getenv("TERM");
        had_ = saved != nullptr;
        saved_ = saved ? saved : "";
        setenv("TERM", term, 1);
    }
    ~TermScope() { had_ ? setenv("TERM", saved_.c_str(), 1) : unsetenv("TERM"); }
    // A copy would put TERM back a second time, perhaps over a later change.
    TermScope(const TermScope &) = delete;
    TermScope &operator=(const TermScope &) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

// On a terminal: one line per device, redrawn in place, then the summary lines; the log goes
// above the lines, never into them.
TEST_F(CliTest, TerminalRedrawsOneLinePerDevice)
{
    // Full-speed USB timing: writing takes long enough to measure a rate.
    for (pellsim::Device *device : set_up_bus({{"1-1", "PX2-0001"}, {"1-2", "PX2-0002"}}))
        device->set_usb_full_speed(true);
    upgrade_test::TempFile file(image);

    const TermScope term("xterm");

    // Runs while term is alive, so the program sees xterm. Colour is off so that no colour codes
    // fall between the words the patterns below look for.
    const ProgramRun run = run_cli({"upgrade", file.path(), "--all", "--color=never"}, true);

    EXPECT_EQ(run.status, 0) << run.err;
    // This sequence moves the cursor up two lines, one for each device of this run.
    EXPECT_TRUE(has(run.out, "\x1b[2A")) << "the two lines are not redrawn in place";
    // Matches, for example, "1-1  writing  42%  30.5 KiB/s  0:03 left": one decimal in the rate,
    // two digits for the seconds.
    const std::regex progress(R"(1-[12] +writing +\d+%  +\d+\.\d KiB/s  \d+:\d\d left)");
    EXPECT_TRUE(std::regex_search(run.out, progress)) << run.out;
    // [^\n]* stays within one line, so the rate of a device still writing on the next line is not
    // taken for that of one already past it.
    const std::regex rate_after_writing(R"((verifying|restarting|upgraded)[^\n]*KiB/s)");
    EXPECT_FALSE(std::regex_search(run.out, rate_after_writing)) << run.out;
    EXPECT_TRUE(upgrade_test::appears_in_order(
        run.out, {"1-1 (serial PX2-0001): upgraded 1.0.0 -> 2.0.0", "1-2 (serial PX2-0002): upgraded"}));
    // A success is quiet: the core's log (the reboot into the bootloader) is for -v.
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_FALSE(has(run.out, "device not in bootloader"));
}

// ---- wrong command lines: status 2 and no device touched ----

struct UsageCase {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for a usable image
    // Searched for in standard error, not compared whole, so a telling part is enough.
    const char *complaint;
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class Usage : public CliTest, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(Usage, IsRefusedWithoutTouchingTheBus)
{
    set_up_bus({{"1-1", "PX2-0001"}});
    upgrade_test::TempFile file(image);
    std::vector<std::string> args = GetParam().args;
    // Replaces only arguments that are "FILE" as a whole, in a copy, since the parameter is const.
    // With a usable image in place, the refusal has to come from the command line and not from the
    // file.
    std::replace(args.begin(), args.end(), std::string("FILE"), std::string(file.path()));

    const ProgramRun run = run_cli(args);

    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(has(run.err, GetParam().complaint)) << run.err;
    EXPECT_TRUE(has(run.err, "Try 'pell-x2-upgrade --help'")) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(pellsim::enumerate_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    ::testing::Values(UsageCase{"NoCommand", {}, "no command"},
                      UsageCase{"UnknownCommand", {"flash", "FILE"}, "unknown command"},
                      UsageCase{"UnknownOption", {"list", "--bogus"}, "bogus"},
                      UsageCase{"UpgradeWithoutFile", {"upgrade"}, "needs a firmware file"},
                      UsageCase{"TwoFiles", {"upgrade", "FILE", "FILE"}, "one firmware file"},
                      UsageCase{"TwoSelectors", {"upgrade", "FILE", "--all", "--device", "1-1"},
                                "one of --device, --serial and --all"},
                      UsageCase{"DeviceWithoutLocation", {"upgrade", "FILE", "--device"},
                                "option '--device' needs a LOCATION"},
                      UsageCase{"ListWithSelector", {"list", "--all"}, "list takes no"},
                      UsageCase{"QuietAndVerbose", {"-q", "-v", "list"}, "exclude each other"}),
    [](const ::testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

} // namespace
