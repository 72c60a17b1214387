#include "cli_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

namespace
{

const char *const program = "pell-x2-upgrade";
constexpr int default_log_level = 2;

const char *const usage_lines =
    "Usage: pell-x2-upgrade list [--json]\n"
    "  or:  pell-x2-upgrade upgrade FILE [--device LOCATION | --serial SERIAL | --all] [--json]\n";

// What QCommandLineParser cannot tell from the options alone: the commands, the exit statuses
// and the fix for a device this user may not open. Headings end in a colon so that help2man
// makes sections of them.
const char *const help_epilogue =
    "\n"
    "Commands:\n"
    "  list     Show every Pell x2 on the bus, one line each: USB location, mode\n"
    "           (application or bootloader), serial number, firmware version (asked of\n"
    "           devices in application mode) and whether you may open it.\n"
    "  upgrade  Write the firmware image FILE to a Pell x2 and read its new version back.\n"
    "           With one Pell x2 on the bus, that one is upgraded; with several, choose\n"
    "           with --device, --serial or --all. FILE is checked before any device is\n"
    "           touched.\n"
    "\n"
    "Exit status:\n"
    "  0  every upgrade succeeded (list: every device listed may be opened)\n"
    "  1  an upgrade failed\n"
    "  2  usage error\n"
    "  3  no Pell x2 on the bus, several and none chosen, or the selector matched none\n"
    "  4  a Pell x2 is there but you may not open it (no permission)\n"
    "  5  the image file is unusable (missing, unreadable, not a regular file, empty)\n"
    "  6  all else went well, but the output could not be written (full disk, closed pipe)\n"
    "  130, 143, 129  ended by SIGINT, SIGTERM or SIGHUP (an upgrade under way finishes first)\n"
    "  With --all the highest status among the devices is the program's.\n"
    "\n"
    "Permissions:\n"
    "  The install puts the udev rule 70-pell-x2.rules into /etc/udev/rules.d (or\n"
    "  /usr/lib/udev/rules.d), which gives the logged-in user access to the device. Reload\n"
    "  it with: sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "\n"
    "Examples:\n"
    "  pell-x2-upgrade list\n"
    "      Show the Pell x2 devices on the bus.\n"
    "  pell-x2-upgrade upgrade pell-x2-2.0.0.bin\n"
    "      Upgrade the only Pell x2 on the bus.\n"
    "  pell-x2-upgrade upgrade pell-x2-2.0.0.bin --device 1-4.2\n"
    "      Upgrade the one at USB location 1-4.2.\n"
    "  pell-x2-upgrade upgrade pell-x2-2.0.0.bin --all --json | jq '.devices[].outcome'\n"
    "      Upgrade them all at once and show how each upgrade ended.\n";

struct option_set {
    QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
    QCommandLineOption version{"version", "Show the program's version and exit."};
    QCommandLineOption verbose{{"v", "verbose"},
                               "Say more on standard error; repeat for more (-vv, -vvv). The "
                               "device's own trace goes there too."};
    QCommandLineOption quiet{{"q", "quiet"}, "No progress lines and no diagnostics: only the outcome."};
    QCommandLineOption json{"json",
                            "Write one JSON document on standard output at the end, and nothing "
                            "else there."};
    QCommandLineOption device{"device", "Upgrade the Pell x2 at this USB location (as 'list' shows it).",
                              "LOCATION"};
    QCommandLineOption serial{"serial", "Upgrade the Pell x2 with this serial number.", "SERIAL"};
    QCommandLineOption all{"all", "Upgrade every Pell x2 on the bus at once."};
};

void describe_options(QCommandLineParser *parser, const option_set &set)
{
    parser->setApplicationDescription("Upgrades the firmware of Pell x2 USB remotes.");
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const QCommandLineOption *option : {&set.help, &set.version, &set.verbose, &set.quiet,
                                             &set.json, &set.device, &set.serial, &set.all})
        parser->addOption(*option);
    parser->addPositionalArgument("command", "list or upgrade (see Commands).", "COMMAND");
    parser->addPositionalArgument("FILE", "The firmware image (upgrade only).", "[FILE]");
}

// The parser's help with our own usage lines in place of its one-line synopsis.
QByteArray help_text(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    const qsizetype first_line_end = text.indexOf('\n');
    text.remove(0, first_line_end + 1);
    return QByteArray(usage_lines) + text.toLocal8Bit() + help_epilogue;
}

// The bytes of an argument as argv held them (the arguments are read one character per byte).
std::string raw_bytes(const QString &argument)
{
    return argument.toLatin1().toStdString();
}

int usage_error(const cli_io &io, const QString &message)
{
    fprintf(io.err, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.toLatin1().constData(), program);
    return CLI_USAGE;
}

int count_of(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    int count = 0;
    const QStringList found = parser.optionNames();
    for (const QString &name : option.names())
        count += int(found.count(name));
    return count;
}

// Reads the selectors; an empty text when they are well formed, else what is wrong.
QString read_selector(const QCommandLineParser &parser, const option_set &set,
                      cli_selector *selector)
{
    for (const QCommandLineOption *option : {&set.device, &set.serial, &set.all})
        if (count_of(parser, *option) > 1)
            return QString("--%1 given more than once").arg(option->names().constFirst());
    const int chosen = int(parser.isSet(set.device)) + int(parser.isSet(set.serial)) +
                       int(parser.isSet(set.all));
    if (chosen > 1)
        return "choose devices with one of --device, --serial and --all";
    selector->location = raw_bytes(parser.value(set.device));
    selector->serial = raw_bytes(parser.value(set.serial));
    selector->all = parser.isSet(set.all);
    if (parser.isSet(set.device) && selector->location.empty())
        return "--device needs a location";
    if (parser.isSet(set.serial) && selector->serial.empty())
        return "--serial needs a serial number";
    return QString();
}

// The command and its arguments; an empty text when they make sense, else what is wrong.
QString read_command(const QCommandLineParser &parser, const option_set &set,
                     cli_options *options)
{
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return "no command given (list or upgrade)";
    if (args[0] == "list") {
        options->command = CLI_COMMAND_LIST;
        if (args.size() > 1)
            return "list takes no file";
        if (parser.isSet(set.device) || parser.isSet(set.serial) || parser.isSet(set.all))
            return "list takes no --device, --serial or --all";
        return QString();
    }
    if (args[0] != "upgrade")
        return QString("unknown command '%1' (list or upgrade)").arg(args[0]);
    options->command = CLI_COMMAND_UPGRADE;
    if (args.size() < 2)
        return "upgrade needs a firmware file";
    if (args.size() > 2)
        return "upgrade takes one firmware file";
    options->image = raw_bytes(args[1]);
    return read_selector(parser, set, &options->selector);
}

} // namespace

int cli_parse(int argc, char **argv, const cli_io &io, cli_options *options)
{
    QCommandLineParser parser;
    option_set set;
    describe_options(&parser, set);
    QStringList arguments;
    // One character per byte: a file name or a serial that is not UTF-8 comes back unchanged.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLatin1(argv[i]);
    if (!parser.parse(arguments))
        return usage_error(io, parser.errorText());
    if (parser.isSet(set.help)) {
        fputs(help_text(parser).constData(), io.out);
        return CLI_OK;
    }
    if (parser.isSet(set.version)) {
        fprintf(io.out, "%s %s\n", program, PELL_VERSION);
        return CLI_OK;
    }
    *options = cli_options{};
    options->json = parser.isSet(set.json);
    options->quiet = parser.isSet(set.quiet);
    options->verbosity = count_of(parser, set.verbose);
    if (options->quiet && options->verbosity > 0)
        return usage_error(io, "--quiet and --verbose exclude each other");
    const QString problem = read_command(parser, set, options);
    if (!problem.isEmpty())
        return usage_error(io, problem);
    return -1;
}

int cli_log_level(const cli_options &options)
{
    return options.quiet ? 0 : default_log_level + options.verbosity;
}
