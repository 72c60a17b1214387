// The command line's own words: help, version, usage errors in the program's style, a quiet
// success, and the -v trace with its bar on a line of its own and its hexadecimal values marked.
#include "cli_fixture.h"
#include "cli_trace.h"

#include <regex>
#include <sstream>
#include <thread>

using namespace cli_test;

namespace
{

bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// Standard error as a whole, the hint and the last line end included, because the table below
// compares it for equality: one extra or reworded line fails the case.
std::string usage_error(const std::string &complaint)
{
    return "pell-x2-upgrade: " + complaint +
           "\nTry 'pell-x2-upgrade --help' for more information.\n";
}

// ---- the command line's words, as a table ----

struct WordsCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    // Only a beginning, so the help rows need not repeat the full text. An empty string compares
    // nothing, as in the rows for usage errors.
    std::string out_begins; // what standard output starts with
    std::string err;        // standard error, whole
};

void PrintTo(const WordsCase &c, std::ostream *os)
{
    *os << c.name;
}

// CliTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class Words : public CliTest, public ::testing::WithParamInterface<WordsCase>
{
};

TEST_P(Words, AreThoseOfTheProgram)
{
    // A device is present on purpose: even then the words must come out before the bus is
    // enumerated, which the zero count at the end checks.
    set_up_bus({{"1-1", "PX2-0001"}});

    const ProgramRun run = run_cli(GetParam().args);

    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out.substr(0, GetParam().out_begins.size()), GetParam().out_begins) << run.out;
    EXPECT_EQ(run.err, GetParam().err);
    EXPECT_EQ(pellsim::enumerate_calls(), 0);
}

const std::string version_line = std::string("pell-x2-upgrade ") + PELL_VERSION + "\n";

// Each name becomes the suffix of a test's name, so it must be unique and keep to letters, digits
// and underscores. The rows also fix rules of the parser: --help is honoured after a command too,
// and the value of an unknown option is left out of the complaint, so --frobnicate=3 is reported
// as '--frobnicate'.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Words,
    ::testing::Values(
        WordsCase{"ShortHelp", {"-h"}, 0, "Usage: pell-x2-upgrade list", ""},
        WordsCase{"LongHelp", {"list", "--help"}, 0, "Usage: pell-x2-upgrade list", ""},
        WordsCase{"ShortVersion", {"-V"}, 0, version_line, ""},
        WordsCase{"LongVersion", {"--version"}, 0, version_line, ""},
        WordsCase{"UnknownLongOption", {"list", "--frobnicate"}, 2, "",
                  usage_error("unknown option '--frobnicate'")},
        WordsCase{"UnknownLongOptionWithValue", {"--frobnicate=3", "list"}, 2, "",
                  usage_error("unknown option '--frobnicate'")},
        WordsCase{"UnknownShortOption", {"-x", "list"}, 2, "", usage_error("unknown option '-x'")},
        WordsCase{"ValueMissing", {"upgrade", "a.bin", "--serial"}, 2, "",
                  usage_error("option '--serial' needs a SERIAL")},
        WordsCase{"ValueGivenToAFlag", {"list", "--json=yes"}, 2, "",
                  usage_error("option '--json' takes no value")},
        // -v stays verbose: alone it is a command line without a command, not the version.
        WordsCase{"VerboseIsNotVersion", {"-v"}, 2, "",
                  usage_error("no command given (list, upgrade, station or history)")}),
    [](const ::testing::TestParamInfo<WordsCase> &info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpFitsEightyColumns)
{
    const ProgramRun run = run_cli({"--help"});

    ASSERT_EQ(run.status, 0);
    std::istringstream lines(run.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // getline has dropped the line end, so 80 characters of text pass and 81 fail. The size
        // counts bytes, so a character encoded in several bytes counts more than once.
        EXPECT_LE(line.size(), 80u) << "line " << count << ": " << line;
    }
    // Empty help would get through the loop without a single check; the count rules that out.
    EXPECT_GT(count, 10) << run.out;
}

// ---- a quiet success, and what -v adds ----

const std::vector<uint8_t> image = upgrade_test::make_image(96 * upgrade_test::PAGE, "2.0.0");

TEST_F(CliTest, SuccessShowsOnlyTheProgramsOwnWords)
{
    set_up_bus({{"1-1", "PX2-0001"}});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"upgrade", file.path()});

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.out, "1-1 (serial PX2-0001): upgraded 1.0.0 -> 2.0.0")) << run.out;
    EXPECT_EQ(run.err, "") << "the device was rebooted into its bootloader: no error to report";
}

TEST_F(CliTest, FailureSaysWhyWithoutTheLog)
{
    // The fourth value leaves the device open to the program; the fifth makes this upgrade fail
    // while verifying.
    set_up_bus({{"1-1", "PX2-0001", pellsim::Mode::Application, false, true}});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"upgrade", file.path()});

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.out, "1-1 (serial PX2-0001): failed while verifying: ")) << run.out;
    EXPECT_FALSE(has(run.err, "[E]")) << run.err;
}

// After a bar (ended by "\r") comes another bar or the line end, never a log line.
bool bars_stand_alone(const std::string &text)
{
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        // In "50%\r[V] x" the two characters after "\r" are "[V", so the answer is false; "[=" and
        // "[>" begin another bar. One character would not do, since log lines open with "[" too. A
        // "\r" at the very end gives an empty piece, as substr accepts a start equal to the size.
        const std::string next = text.substr(at + 1, 2);
        if (next.empty() || next[0] == '\n' || next == "[=" || next == "[>")
            continue;
        return false;
    }
    return true;
}

TEST_F(CliTest, VerboseTraceHasTheLogBarsOnTheirOwnLinesAndMarkedHex)
{
    set_up_bus({{"1-1", "PX2-0001"}});
    upgrade_test::TempFile file(image);

    const ProgramRun run = run_cli({"-vvv", "upgrade", file.path()});

    EXPECT_EQ(run.status, 0);
    // A note on every upgrade from the application, not an error.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(R"((^|\n)\[I\] firmware_upgrade\(\d+\): device not in bootloader\n)")))
        << run.err;
    EXPECT_TRUE(has(run.err, "  type: 0x20a0 0x0008\n")) << run.err;
    EXPECT_TRUE(has(run.err, "  type: 0x20a0 0x0007\n")) << run.err;
    EXPECT_TRUE(has(run.err, "] 100%\r\n")) << run.err;
    EXPECT_TRUE(has(run.err, "[V] hid_recv_packet(")) << "-vvv shows the packets between the bars";
    EXPECT_TRUE(bars_stand_alone(run.err)) << run.err;
    EXPECT_FALSE(has(run.out, "Device Used")) << "standard output belongs to the results";
}

// The -vvv trace of the device's report on being opened.
std::string opened(const std::string &product, const std::string &type, const std::string &release)
{
    std::string report = "Device Used\n  type: " + type + "\n";
    report += "  path: /dev/hidraw-sim0\n"
              "  serial_number: PX2-0001\n"
              "  Manufacturer: Vanto\n";
    report += "  Product:      " + product + "\n";
    report += "  Release:      " + release + "\n";
    report += "  Interface:    0\n"
              "  Usage Page:   65280\n"
              "  Usage:        1\n"
              "[D] hid_dev_open(N): Manufacturer String: Vanto\n";
    report += "[D] hid_dev_open(N): Product String: " + product + "\n";
    return report + "[D] hid_dev_open(N): Serial Number String: PX2-0001\n"
                    "[D] hid_dev_open(N): \n";
}

std::string reply_of(int bytes)
{
    const std::string size = std::to_string(bytes);
    return "[V] hid_recv_packet(N): flag: No  : Packet: " + size + " : Size : " + size + "\n";
}

// Every line of one small upgrade's -vvv trace, the core's line numbers left out: the values
// the core hands over come marked 0x, every other line is the core's own.
TEST_F(CliTest, VerboseTraceOfOneSmallUpgradeIsPinned)
{
    set_up_bus({{"1-1", "PX2-0001"}});
    upgrade_test::TempFile file(upgrade_test::make_image(2 * upgrade_test::PAGE, "2.0.0"));
    const std::string application = opened("Pell x2", "0x20a0 0x0008", "0x100");
    // The bootloader is looked for first; finding none is a normal step on the way to the
    // application. This line prints the product number without padding, 0x7, where the report of
    // an opened device has 0x0007.
    std::string expected = "[D] hid_dev_open(N): Device 0x20A0:0x7 not found\n"
                           "[V] dev_open(N): no device found\n"
                           "[I] bootloader not found\n";
    expected += application + "[V] usb_init(N): Application Detected\nPell found\n";
    expected += reply_of(17) + "[I] firmware_upgrade(N): device not in bootloader\n";
    expected += reply_of(2) + "Waiting for Device to Reboot...Done\n";
    expected += opened("Pell x2 Bootloader", "0x20a0 0x0007", "0x104");
    expected += "[V] wait_for_device(N): Bootloader Detected\n" + reply_of(56);
    // The sizes hang together: 0x10000 / 0x400 gives the 0x40 sectors, and 0xE000 / 0x400 gives
    // the 0x38 free ones. A change to one of them in the simulated device moves the others.
    expected += "[V] doit(N): total: 0x10000\n"
                "[V] doit(N): app: 0xE000\n"
                "[V] doit(N): sectors: 0x40\n"
                "[V] doit(N): sectors size: 0x400\n"
                "[V] doit(N): free sectors: 0x38\n"
                "Uploading Firmware\n";
    expected += "[>" + std::string(40, ' ') + "] 0%\r\n" + reply_of(2);
    expected += "[" + std::string(40, '=') + ">] 100%\r\n" + reply_of(2) + reply_of(2);
    expected += "Waiting for Device to Reboot...Done\n" + application;
    expected += "[V] wait_for_device(N): Application Detected\n" + reply_of(2);
    // These words must equal the core's output letter for letter, spelling included.
    expected += "Setting Flag\nUpgrade Successfull\n" + application;
    expected += "[V] wait_for_device(N): Application Detected\n" + reply_of(17);

    const ProgramRun run = run_cli({"-vvv", "upgrade", file.path()});

    EXPECT_EQ(run.status, 0);
    // Turns "doit(123): " into "doit(N): ", so code that moves within the core does not break the
    // test. Everything else is compared exactly, the order of the lines included.
    EXPECT_EQ(std::regex_replace(run.err, std::regex(R"(\(\d+\): )"), "(N): "), expected);
}

// ---- the trace's hexadecimal lines, worded from the core's values ----

struct HexCase {
    const char *name;
    trace_values values;
    std::string shown;
};

void PrintTo(const HexCase &c, std::ostream *os)
{
    *os << c.name;
}

class HexValues : public ::testing::TestWithParam<HexCase>
{
};

TEST_P(HexValues, AreMarked)
{
    char text[160];
    // An ASSERT, because text has no initial value and must not be read when no words were
    // written.
    ASSERT_TRUE(marked_hex_words(&GetParam().values, text, sizeof text));
    EXPECT_EQ(std::string(text), GetParam().shown);
}

// Letter case and padding belong to each line, not to one common rule: the same number is 0x20a0
// in the type line and 0x20A0 in the line for a device not found. Some lines take one value,
// others two.
INSTANTIATE_TEST_SUITE_P(
    TraceLines, HexValues,
    ::testing::Values(
        HexCase{"Type", trace_values_of(TRACE_DEVICE_TYPE, 0x20a0, 0x0008),
                "  type: 0x20a0 0x0008\n"},
        HexCase{"Release", trace_values_of(TRACE_DEVICE_RELEASE, 0x104), "  Release:      0x104\n"},
        HexCase{"NotFound", trace_values_of(TRACE_DEVICE_NOT_FOUND, 0x20a0, 0x7),
                "Device 0x20A0:0x7 not found\n"},
        HexCase{"Total", trace_values_of(TRACE_FLASH_TOTAL, 0x10000), "total: 0x10000\n"},
        HexCase{"App", trace_values_of(TRACE_FLASH_APP, 0xC000), "app: 0xC000\n"},
        HexCase{"Sectors", trace_values_of(TRACE_FLASH_SECTORS, 0x40), "sectors: 0x40\n"},
        HexCase{"SectorSize", trace_values_of(TRACE_FLASH_SECTOR_SIZE, 0x400),
                "sectors size: 0x400\n"},
        HexCase{"FreeSectors", trace_values_of(TRACE_FLASH_FREE_SECTORS, 0x30),
                "free sectors: 0x30\n"},
        // The page size in decimal, then marked.
        HexCase{"ImageLength", trace_values_of(TRACE_IMAGE_NOT_PAGED, 128),
                "invalid image length, not a multiple of 128 [0x80]\n"}),
    [](const ::testing::TestParamInfo<HexCase> &info) { return std::string(info.param.name); });

TEST(HexValuesWords, ThatDoNotFitKeepTheCoresWords)
{
    // The line has 22 characters and a terminating zero, so eight bytes are too few and the
    // function has to refuse.
    char text[8];
    const trace_values values = trace_values_of(TRACE_DEVICE_TYPE, 0x20a0, 0x0008);
    EXPECT_FALSE(marked_hex_words(&values, text, sizeof text));
}

// ---- the trace filter ----

std::string feed_all(trace_filter *filter, const std::vector<std::string> &pieces)
{
    // Each piece is one feed call, so the places where the text is cut are part of the test. Text
    // the filter holds back is missing here until a later piece or finish() brings it out.
    std::string shown;
    for (const std::string &piece : pieces)
        shown += filter->feed(piece.data(), piece.size());
    return shown;
}

TEST(TraceFilter, ClosesTheBarBeforeAnyOtherLine)
{
    trace_filter filter;
    // Three things can follow a bar. The packet line after 0% makes the filter add a line end; the
    // bar after 50% gets none, so it redraws in place; and the "\n" after 100% is already in the
    // input and must not be doubled.
    const std::string shown =
        feed_all(&filter, {"Uploading Firmware\n", "[>   ] 0%\r", "[V] packet\n", "[=>  ] 50%\r",
                           "[==> ] 100%\r", "\n", "Setting Flag\n"});
    EXPECT_EQ(shown, "Uploading Firmware\n[>   ] 0%\r\n[V] packet\n[=>  ] 50%\r[==> ] 100%\r\n"
                     "Setting Flag\n");
    EXPECT_EQ(filter.finish(), "");
}

TEST(TraceFilter, KeepsEachThreadsLineWhole)
{
    trace_filter filter;
    std::string shown;
    auto feed = [&](const std::string &piece) { shown += filter.feed(piece.data(), piece.size()); };
    // This thread's half line is held while the inner thread's whole line passes, then goes out
    // complete. Joining the inner thread inside the lambda fixes the order of the feeds and keeps
    // two threads from appending to shown at once, so it needs no lock.
    std::thread first([&] {
        feed("Device Used\n  type: 0x20a0");
        std::thread([&] { feed("[E] other(1): on another thread\n"); }).join();
        feed(" 0x0008\n");
    });
    first.join();
    EXPECT_EQ(shown, "Device Used\n[E] other(1): on another thread\n  type: 0x20a0 0x0008\n");
}

TEST(TraceFilter, FinishShowsWhatWasHeldBack)
{
    trace_filter filter;
    // The bar is shown at once and the unfinished text is held. finish() first closes the bar with
    // a line end, then gives the text and ends its line too.
    EXPECT_EQ(feed_all(&filter, {"[=> ] 50%\r", "no line end"}), "[=> ] 50%\r");
    EXPECT_EQ(filter.finish(), "\nno line end\n");
}

} // namespace
