#include "cli_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <limits>

namespace
{

const char *const program = "pell-x2-upgrade";
constexpr int default_log_level = 2;

const char *const usage_lines =
    "Usage: pell-x2-upgrade list [--json]\n"
    "  or:  pell-x2-upgrade upgrade FILE [--device LOCATION | --serial SERIAL | --all] [--json]\n"
    "                               [--wait[=SECONDS]]\n"
    "  or:  pell-x2-upgrade station FILE [--port LOCATION]... [--serial-prefix P]\n"
    "                               [--expect-version V] [--sha256 HEX] [--log FILE]\n"
    "                               [--jobs N] [--json]\n";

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
    "           touched. With --wait it waits for the device to be plugged in.\n"
    "  station  Upgrade every Pell x2 on the bus and every one plugged in later, once per\n"
    "           plug-in, until SIGINT or SIGTERM; then let the running upgrades end and\n"
    "           print the totals (exit 0 when none failed, else 1).\n"
    "\n"
    "Exit status:\n"
    "  0  every upgrade succeeded (list: every device listed may be opened)\n"
    "  1  an upgrade failed\n"
    "  2  usage error\n"
    "  3  no Pell x2 on the bus, several and none chosen, or the selector matched none\n"
    "     (with --wait: none came in time)\n"
    "  4  a Pell x2 is there but you may not open it (no permission)\n"
    "  5  the image file is unusable (missing, unreadable, not a regular file, empty,\n"
    "     or not of the SHA-256 given to the station)\n"
    "  130  upgrade --wait ended by Ctrl-C before the device came\n"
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
    QCommandLineOption wait{"wait",
                            "upgrade: wait for the device to appear, at most SECONDS, without end "
                            "when no time is given (--wait alone).",
                            "SECONDS"};
    QCommandLineOption port{"port", "station: serve only this USB location; may be repeated.",
                            "LOCATION"};
    QCommandLineOption serial_prefix{"serial-prefix",
                                     "station: serve only serial numbers that start with P.", "P"};
    QCommandLineOption expect_version{"expect-version",
                                      "station: the upgrade must leave version V; a device that "
                                      "runs V already is skipped.",
                                      "V"};
    QCommandLineOption sha256{"sha256", "station: refuse to start unless FILE has this SHA-256.",
                              "HEX"};
    QCommandLineOption log{"log", "station: append one JSON line per finished device to FILE.",
                           "FILE"};
    QCommandLineOption jobs{"jobs", "station: at most N upgrades at once (default 32).", "N"};
};

// Stands for a --wait given without a time.
const char *const wait_forever = "forever";

void describe_options(QCommandLineParser *parser, const option_set &set)
{
    parser->setApplicationDescription("Upgrades the firmware of Pell x2 USB remotes.");
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const QCommandLineOption *option : {&set.help, &set.version, &set.verbose, &set.quiet,
                                             &set.json, &set.device, &set.serial, &set.all,
                                             &set.wait, &set.port, &set.serial_prefix,
                                             &set.expect_version, &set.sha256, &set.log,
                                             &set.jobs})
        parser->addOption(*option);
    parser->addPositionalArgument("command", "list, upgrade or station (see Commands).", "COMMAND");
    parser->addPositionalArgument("FILE", "The firmware image (upgrade and station).", "[FILE]");
}

// The parser's help with our own usage lines in place of its one-line synopsis.
QByteArray help_text(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    const qsizetype first_line_end = text.indexOf('\n');
    text.remove(0, first_line_end + 1);
    return QByteArray(usage_lines) + text.toLocal8Bit() + help_epilogue;
}

int usage_error(const cli_io &io, const QString &message)
{
    fprintf(io.err, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.toLocal8Bit().constData(), program);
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
    selector->location = parser.value(set.device).toStdString();
    selector->serial = parser.value(set.serial).toStdString();
    selector->all = parser.isSet(set.all);
    if (parser.isSet(set.device) && selector->location.empty())
        return "--device needs a location";
    if (parser.isSet(set.serial) && selector->serial.empty())
        return "--serial needs a serial number";
    return QString();
}

// The station's options are for the station alone.
QString station_options_refused(const QCommandLineParser &parser, const option_set &set,
                                const char *command)
{
    for (const QCommandLineOption *option : {&set.port, &set.serial_prefix, &set.expect_version,
                                             &set.sha256, &set.log, &set.jobs})
        if (parser.isSet(*option))
            return QString("%1 takes no --%2").arg(command, option->names().constFirst());
    return QString();
}

QString read_wait(const QCommandLineParser &parser, const option_set &set, cli_options *options)
{
    if (!parser.isSet(set.wait))
        return QString();
    const QString value = parser.value(set.wait);
    if (value == wait_forever) {
        options->wait_seconds = std::numeric_limits<double>::infinity();
        return QString();
    }
    bool number = false;
    options->wait_seconds = value.toDouble(&number);
    if (!number || !(options->wait_seconds >= 0) || std::isinf(options->wait_seconds))
        return QString("--wait needs a number of seconds, not '%1'").arg(value);
    return QString();
}

QString read_station_values(const QCommandLineParser &parser, const option_set &set,
                            cli_station_options *station)
{
    for (const QString &port : parser.values(set.port)) {
        if (port.isEmpty())
            return "--port needs a location";
        station->ports.push_back(port.toStdString());
    }
    station->serial_prefix = parser.value(set.serial_prefix).toStdString();
    station->expect_version = parser.value(set.expect_version).toStdString();
    station->sha256 = parser.value(set.sha256).toLower().toStdString();
    station->log_path = QFile::encodeName(parser.value(set.log)).toStdString();
    if (parser.isSet(set.expect_version) && station->expect_version.empty())
        return "--expect-version needs a version";
    if (parser.isSet(set.log) && station->log_path.empty())
        return "--log needs a file";
    const QRegularExpression hex("^[0-9a-f]{64}$");
    if (parser.isSet(set.sha256) && !hex.match(QString::fromStdString(station->sha256)).hasMatch())
        return "--sha256 needs 64 hexadecimal digits";
    if (parser.isSet(set.jobs)) {
        bool number = false;
        station->jobs = parser.value(set.jobs).toInt(&number);
        if (!number || station->jobs < 1)
            return "--jobs needs a whole number of 1 or more";
    }
    return QString();
}

QString read_station(const QCommandLineParser &parser, const option_set &set,
                     cli_options *options)
{
    options->command = CLI_COMMAND_STATION;
    const QStringList args = parser.positionalArguments();
    if (args.size() < 2)
        return "station needs a firmware file";
    if (args.size() > 2)
        return "station takes one firmware file";
    options->image = QFile::encodeName(args[1]).toStdString();
    if (parser.isSet(set.device) || parser.isSet(set.serial) || parser.isSet(set.all) ||
        parser.isSet(set.wait))
        return "station takes no --device, --serial, --all or --wait (see --port and "
               "--serial-prefix)";
    return read_station_values(parser, set, &options->station);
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
        if (parser.isSet(set.device) || parser.isSet(set.serial) || parser.isSet(set.all) ||
            parser.isSet(set.wait))
            return "list takes no --device, --serial, --all or --wait";
        return station_options_refused(parser, set, "list");
    }
    if (args[0] == "station")
        return read_station(parser, set, options);
    if (args[0] != "upgrade")
        return QString("unknown command '%1' (list, upgrade or station)").arg(args[0]);
    options->command = CLI_COMMAND_UPGRADE;
    if (args.size() < 2)
        return "upgrade needs a firmware file";
    if (args.size() > 2)
        return "upgrade takes one firmware file";
    options->image = QFile::encodeName(args[1]).toStdString();
    if (const QString problem = station_options_refused(parser, set, "upgrade");
        !problem.isEmpty())
        return problem;
    if (const QString problem = read_wait(parser, set, options); !problem.isEmpty())
        return problem;
    return read_selector(parser, set, &options->selector);
}

} // namespace

int cli_parse(int argc, char **argv, const cli_io &io, cli_options *options)
{
    QCommandLineParser parser;
    option_set set;
    describe_options(&parser, set);
    QStringList arguments;
    // --wait takes its time only as --wait=SECONDS: alone it waits without end.
    for (int i = 0; i < argc; ++i)
        arguments << (QByteArray(argv[i]) == "--wait" ? QString("--wait=") + wait_forever
                                                      : QString::fromLocal8Bit(argv[i]));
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
