/*
 * Turns argv into a cli_options, or ends the run early with a status. cli_parse() declares the
 * whole option_set to one QCommandLineParser, so the parser accepts the options of every command,
 * and read_command() then applies the chosen command's own rules. The functions that read or
 * refuse options share one convention: an empty QString means no objection, other text is the
 * complaint, which usage_error() prints. Arguments travel as Latin-1, one character per byte, from
 * read_arguments() to raw_bytes(), and those two must stay a pair.
 */
#include "cli_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <utility>
#include <iterator>
#include <limits>
#include <vector>

namespace
{

// cli_main.cpp has its own constant with the same text, so a new name belongs in both.
const char *const program = "pell-x2-upgrade";
// -v shows the log up to level 3, -vv up to 4, -vvv everything.
constexpr int log_level_below_v = 2;

// The commands, in the order every text names them.
struct command_usage {
    const char *name;
    cli_command command;
    // Continuation lines bring their own indentation, and the last line has no newline, because
    // the help functions add it.
    const char *usage; // what follows the program's name on its usage line(s)
    const char *what;  // one line on what it does, for its own help
};

// A new command needs a row here, a branch in read_command() and its options in option_set::of().
// The usage lines and the list of names follow from the table, but the summary in help_epilogue is
// written by hand.
const command_usage commands[] = {
    {"list", CLI_COMMAND_LIST, "list [--json]",
     "Show every Pell x2 on the bus with its USB location, mode, serial and version."},
    {"upgrade", CLI_COMMAND_UPGRADE,
     "upgrade FILE [--json] [--wait [SECONDS]]\n"
     "                       [--device LOCATION | --serial SERIAL | --all]\n"
     "                       [--expect-version V]",
     "Write the firmware image FILE to a Pell x2 and read its new version back."},
    {"station", CLI_COMMAND_STATION,
     "station FILE [--port LOCATION]... [--serial-prefix P]\n"
     "                       [--expect-version V] [--sha256 HEX] [--log FILE]\n"
     "                       [--jobs N] [--settle SECONDS] [--json]",
     "Upgrade every Pell x2 on the bus and every one plugged in later, until SIGINT."},
    {"history", CLI_COMMAND_HISTORY,
     "history [--serial S] [--device LOCATION] [--failed]\n"
     "                       [--since DATE] [--limit N] [--json]",
     "Show the upgrades remembered, newest first."},
};

// "list, upgrade or station": every command, for the texts that name them all.
QString command_names()
{
    QString names;
    const size_t count = std::size(commands);
    // With the four rows the separators are nothing, a comma, a comma and " or ", which gives
    // "list, upgrade, station or history".
    for (size_t i = 0; i < count; ++i)
        names += QString(i == 0 ? "" : i + 1 == count ? " or " : ", ") + commands[i].name;
    return names;
}

// Null for a name that is not in the table; cli_parse() then shows the general help. A found row
// is static and stays valid.
const command_usage *find_command(const QString &name)
{
    for (const command_usage &command : commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

QByteArray usage_lines()
{
    QByteArray lines;
    // The text is empty only at the first row, which gets "Usage: "; later rows get seven spaces,
    // the same width, so the program names line up.
    for (const command_usage &command : commands)
        lines += QByteArray(lines.isEmpty() ? "Usage: " : "       ") + program + " " +
                 command.usage + "\n";
    return lines;
}

// What the parser cannot tell from the options alone, kept short: the manual page has the
// rest. Every line stays within 80 columns.
const char *const help_epilogue =
    "\n"
    "Commands:\n"
    "  list     Show every Pell x2 on the bus: USB location, mode, serial number,\n"
    "           firmware version and whether you may open it.\n"
    "  upgrade  Write the firmware image FILE to a Pell x2 and read its new version\n"
    "           back. With several on the bus, choose with --device, --serial or\n"
    "           --all. With --wait it waits for the device to be plugged in.\n"
    "  station  Upgrade every Pell x2 on the bus and every one plugged in later,\n"
    "           once per plug-in, until SIGINT or SIGTERM.\n"
    "  history  Show the upgrades remembered, newest first.\n"
    "\n"
    "Exit status:\n"
    "  0 success, 1 an upgrade failed, 2 usage error, 3 no (chosen) Pell x2 on the\n"
    "  bus (or none came in time), 4 no permission to open it, 5 the image file is\n"
    "  unusable, 6 the output could not be written; 130, 143, 129 ended by SIGINT,\n"
    "  SIGTERM, SIGHUP (an upgrade under way finishes first). With --all the\n"
    "  highest status counts.\n"
    "\n"
    "See pell-x2-upgrade(1) for the JSON fields, the udev rule and examples.\n";

// Each option is a member, so the code asks for it by object and its name is spelled once. The
// parser looks options up by name, so one set serves for declaring and for asking. A new option
// must also go into every(), or the parser does not know it, and into of() for each command whose
// help should show it.
struct option_set {
    QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
    QCommandLineOption version{{"V", "version"}, "Show the program's version and exit."};
    QCommandLineOption verbose{{"v", "verbose"},
                               "Show the log and the device trace on standard error; repeat "
                               "for more (-vv, -vvv)."};
    QCommandLineOption quiet{{"q", "quiet"}, "No progress lines: only the outcome."};
    QCommandLineOption json{"json", "Write one JSON document on standard output at the end."};
    QCommandLineOption color{"color",
                             "Show outcomes in colour: never, auto (on a terminal, unless "
                             "NO_COLOR is set) or always.",
                             "WHEN"};
    QCommandLineOption device{"device", "Upgrade the Pell x2 at this USB location (see 'list').",
                              "LOCATION"};
    QCommandLineOption serial{"serial", "Upgrade the Pell x2 with this serial number.", "SERIAL"};
    QCommandLineOption all{"all", "Upgrade every Pell x2 on the bus at once."};
    // The value name makes this an option that must have a value, so read_arguments() supplies one
    // for a bare --wait. The "upgrade: " in front is cut off by for_command() in that command's
    // own help, so it must match the command's name exactly.
    QCommandLineOption wait{"wait",
                            "upgrade: wait for the device to appear, at most SECONDS, without end "
                            "when no time is given (--wait alone).",
                            "SECONDS"};
    QCommandLineOption port{"port", "station: serve only this USB location; may be repeated.",
                            "LOCATION"};
    QCommandLineOption serial_prefix{"serial-prefix",
                                     "station: serve only serial numbers that start with P.", "P"};
    QCommandLineOption expect_version{"expect-version",
                                      "The upgrade must leave version V; a device that "
                                      "runs V already is skipped.",
                                      "V"};
    QCommandLineOption sha256{"sha256", "station: refuse to start unless FILE has this SHA-256.",
                              "HEX"};
    QCommandLineOption log{"log", "station: append one JSON line per finished device to FILE.",
                           "FILE"};
    QCommandLineOption jobs{"jobs", "station: at most N upgrades at once (default 32).", "N"};
    QCommandLineOption settle{"settle",
                              "station: a device back at its port within SECONDS after its job "
                              "ended, with the same serial, is not upgraded again (default 3).",
                              "SECONDS"};
    QCommandLineOption history{"history", "Keep the upgrade history in FILE.", "FILE"};
    QCommandLineOption no_history{"no-history", "Write no upgrade history."};
    QCommandLineOption failed{"failed", "history: only the upgrades that did not succeed."};
    QCommandLineOption since{"since", "history: only upgrades started on or after DATE.", "DATE"};
    QCommandLineOption limit{"limit", "history: at most N rows.", "N"};

    // Every option, in the order the help lists them.
    std::vector<const QCommandLineOption *> every() const
    {
        // The pointers lead into this object, so the set must outlive the list.
        return {&help,   &version, &verbose,        &quiet,  &json,   &color,
                &device, &serial,  &all,            &wait,   &port,   &serial_prefix,
                &expect_version,   &sha256,         &log,    &jobs,   &settle,
                &history, &no_history, &failed,     &since,  &limit};
    }

    // The options that `command` takes, in the order its help lists them.
    std::vector<const QCommandLineOption *> of(cli_command command) const
    {
        // This list shapes the help alone. What a command refuses is decided by the functions that
        // read its options, so a change here usually needs one there.
        std::vector<const QCommandLineOption *> taken = {&help, &version, &verbose, &quiet, &json};
        if (command == CLI_COMMAND_UPGRADE || command == CLI_COMMAND_STATION)
            taken.push_back(&color);
        if (command == CLI_COMMAND_UPGRADE)
            taken.insert(taken.end(), {&device, &serial, &all, &wait, &expect_version});
        if (command == CLI_COMMAND_STATION)
            taken.insert(taken.end(), {&port, &serial_prefix, &expect_version, &sha256, &log,
                                       &jobs, &settle});
        if (command == CLI_COMMAND_UPGRADE || command == CLI_COMMAND_STATION)
            taken.insert(taken.end(), {&history, &no_history});
        // The history command takes --history but not --no-history, which read_history() refuses.
        if (command == CLI_COMMAND_HISTORY)
            taken.insert(taken.end(), {&serial, &device, &failed, &since, &limit, &history});
        return taken;
    }
};

// Stands for a --wait given without a time.
const char *const wait_forever = "forever";

void describe_options(QCommandLineParser *parser, const option_set &set)
{
    parser->setApplicationDescription("Upgrades the firmware of Pell x2 USB remotes.");
    // In this mode -vv means -v twice, which the verbosity count relies on; the other mode would
    // read it as one long option named vv.
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const QCommandLineOption *option : set.every())
        parser->addOption(*option);
    // Positional arguments are declared for the help text only. The parser does not check their
    // number, so read_command() and its helpers do.
    parser->addPositionalArgument("command", command_names() + " (see Commands).", "COMMAND");
    parser->addPositionalArgument("FILE", "The firmware image (upgrade and station).", "[FILE]");
}

// The parser's help with our own usage lines in place of its one-line synopsis.
QByteArray help_text(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    // The synopsis is the first line of Qt's text. If there were no newline, indexOf() would give
    // -1 and nothing would be removed.
    const qsizetype first_line_end = text.indexOf('\n');
    text.remove(0, first_line_end + 1);
    return usage_lines() + text.toLocal8Bit() + help_epilogue;
}

// An option as one command's help shows it: without the "command: " its general help puts first.
QCommandLineOption for_command(const QCommandLineOption &option, const char *command)
{
    // A copy, because the general help still needs the prefix. For the command upgrade, "upgrade:
    // wait for the device" becomes "Wait for the device". An option shared by commands, such as
    // --expect-version, has no prefix and passes unchanged. Some text must follow the prefix,
    // since its first character is raised to upper case.
    QCommandLineOption copy = option;
    const QString prefix = QString(command) + ": ";
    QString description = copy.description();
    if (description.startsWith(prefix)) {
        description.remove(0, prefix.size());
        description[0] = description[0].toUpper();
        copy.setDescription(description);
    }
    return copy;
}

// The help of one command: its usage, what it does and the options it takes.
QByteArray command_help(const command_usage &command, const option_set &set)
{
    // This parser never parses anything: it is filled with one command's options to borrow Qt's
    // column layout.
    QCommandLineParser parser;
    for (const QCommandLineOption *option : set.of(command.command))
        parser.addOption(for_command(*option, command.name));
    QString options = parser.helpText();
    // What stands before the heading is Qt's own synopsis, which the usage from the table
    // replaces.
    options.remove(0, options.indexOf("Options:"));
    return QByteArray("Usage: ") + program + " " + command.usage + "\n\n" + command.what +
           "\n\n" + options.toLocal8Bit() + "\nSee pell-x2-upgrade(1) for more.\n";
}

// The bytes of an argument as argv held them (the arguments are read one character per byte).
std::string raw_bytes(const QString &argument)
{
    // Byte 0xE9 became the character U+00E9 in read_arguments() and is 0xE9 again here. A
    // conversion to UTF-8 would give two bytes, 0xC3 0xA9, and so name another file.
    return argument.toLatin1().toStdString();
}

int usage_error(const cli_io &io, const QString &message)
{
    // Latin-1 again, so that words quoted from the command line are printed with the bytes the
    // user typed.
    fprintf(io.err, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.toLatin1().constData(), program);
    return CLI_USAGE;
}

// The word on the command line that named `name`: "--name" or "-n", as the user wrote it.
QString as_written(const QStringList &arguments, const QString &name)
{
    // The parser reports unknown names without dashes. For --foo=3 the name is foo, and the word
    // that starts with "--foo=" gives "--foo", without the value. The z of -vz is found in no long
    // form and gets a single dash.
    const QString long_form = "--" + name;
    for (const QString &word : arguments)
        if (word == long_form || word.startsWith(long_form + "="))
            return long_form;
    return (name.size() == 1 ? "-" : "--") + name;
}

// The parser's complaint in this program's words; Qt's own texts are of another style.
QString parse_problem(const QCommandLineParser &parser, const QStringList &arguments,
                      const option_set &set)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return QString("unknown option '%1'").arg(as_written(arguments, unknown.constFirst()));
    // Word 0 is the program's name, and after a bare "--" all words are positional.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &word = arguments[i];
        if (word == "--")
            break;
        for (const QCommandLineOption *option : set.every())
            for (const QString &name : option->names()) {
                const bool takes_value = !option->valueName().isEmpty();
                // Only the last word can lack its value, since the parser takes whatever follows
                // as the value: in "--device --json" the location is "--json".
                if (takes_value && word == "--" + name && i + 1 == arguments.size())
                    return QString("option '%1' needs a %2").arg(word, option->valueName());
                if (!takes_value && word.startsWith("--" + name + "="))
                    return QString("option '--%1' takes no value").arg(name);
            }
    }
    // Anything else the parser may find: its text, in lower case and without the full stop.
    QString text = parser.errorText();
    // An empty text has no first character to change.
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    if (text.endsWith('.'))
        text.chop(1);
    return text;
}

// The parser lists a name once per occurrence, under the form that was used: -v --verbose -v gives
// v twice and verbose once, so the count is 3. isSet() would only tell that it was given.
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
    // For a repeated option value() returns the last one, so without this check an earlier choice
    // would be dropped silently.
    for (const QCommandLineOption *option : {&set.device, &set.serial, &set.all})
        if (count_of(parser, *option) > 1)
            return QString("--%1 given more than once").arg(option->names().constFirst());
    // None of the three is fine here: the selector then holds two empty texts and false.
    const int chosen = int(parser.isSet(set.device)) + int(parser.isSet(set.serial)) +
                       int(parser.isSet(set.all));
    if (chosen > 1)
        return "choose devices with one of --device, --serial and --all";
    selector->location = raw_bytes(parser.value(set.device));
    selector->serial = raw_bytes(parser.value(set.serial));
    selector->all = parser.isSet(set.all);
    // value() is also empty when the option is absent, so only isSet() tells "--device=" from no
    // --device at all.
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
    // The command fills %1 and the option %2, as in "list takes no --jobs".
    for (const QCommandLineOption *option : {&set.port, &set.serial_prefix, &set.expect_version,
                                             &set.sha256, &set.log, &set.jobs, &set.settle})
        if (parser.isSet(*option))
            return QString("%1 takes no --%2").arg(command, option->names().constFirst());
    return QString();
}

// The history's filters are for `history` alone; its file also for the commands that write it.
QString history_options_refused(const QCommandLineParser &parser, const option_set &set,
                                const char *command, bool file_too)
{
    // file_too is true for list alone. upgrade and station pass false, because they take --history
    // and --no-history and check them in read_history_choice().
    std::vector<const QCommandLineOption *> refused = {&set.failed, &set.since, &set.limit};
    if (file_too)
        refused.insert(refused.end(), {&set.history, &set.no_history});
    for (const QCommandLineOption *option : refused)
        if (parser.isSet(*option))
            return QString("%1 takes no --%2").arg(command, option->names().constFirst());
    return QString();
}

// upgrade takes --expect-version of the station's options, and none of the history's filters.
QString upgrade_options_refused(const QCommandLineParser &parser, const option_set &set)
{
    for (const QCommandLineOption *option :
         {&set.port, &set.serial_prefix, &set.sha256, &set.log, &set.jobs})
        if (parser.isSet(*option))
            return QString("upgrade takes no --%1").arg(option->names().constFirst());
    return history_options_refused(parser, set, "upgrade", false);
}

// Shared by upgrade, station and history. Values are stored before they are checked, as in the
// other readers, so after a complaint the options are not fit for use; cli_main() ends the run
// without looking at them.
QString read_history_choice(const QCommandLineParser &parser, const option_set &set,
                            cli_options *options)
{
    options->history_path = raw_bytes(parser.value(set.history));
    options->no_history = parser.isSet(set.no_history);
    if (parser.isSet(set.history) && options->history_path.empty())
        return "--history needs a file";
    if (options->no_history && parser.isSet(set.history))
        return "--history and --no-history exclude each other";
    return QString();
}

// history [--serial S] [--device LOCATION] [--failed] [--since DATE] [--limit N] [--json]
QString read_history(const QCommandLineParser &parser, const option_set &set,
                     cli_options *options)
{
    options->command = CLI_COMMAND_HISTORY;
    // The command itself is the first positional argument, so a second one is already too many.
    if (parser.positionalArguments().size() > 1)
        return "history takes no file";
    if (parser.isSet(set.all) || parser.isSet(set.wait) || parser.isSet(set.no_history))
        return "history takes no --all, --wait or --no-history";
    if (const QString problem = station_options_refused(parser, set, "history"); !problem.isEmpty())
        return problem;
    if (const QString problem = read_history_choice(parser, set, options); !problem.isEmpty())
        return problem;
    // These are read directly and not through read_selector(), which allows only one of them: here
    // a serial and a location may be given together.
    options->selector.serial = raw_bytes(parser.value(set.serial));
    options->selector.location = raw_bytes(parser.value(set.device));
    options->history.failed = parser.isSet(set.failed);
    options->history.since = raw_bytes(parser.value(set.since));
    // The time is optional, and so are its seconds and the Z, which belongs to the time:
    // "2026-12-17 10:30:05Z" matches, "2026-12-17Z" does not.
    const QRegularExpression date("^\\d{4}-\\d{2}-\\d{2}([T ]\\d{2}:\\d{2}(:\\d{2})?Z?)?$");
    if (parser.isSet(set.since) && !date.match(parser.value(set.since)).hasMatch())
        return "--since needs a date such as 2026-12-17 or 2026-12-17T10:30";
    if (parser.isSet(set.limit)) {
        bool number = false;
        // For text that is not a whole number, or one too large for an int, toInt() returns 0 and
        // sets number to false. Thus "5x" and 99999999999 are refused like 0 and -5.
        options->history.limit = parser.value(set.limit).toInt(&number);
        if (!number || options->history.limit < 1)
            return "--limit needs a whole number of 1 or more";
    }
    return QString();
}

QString read_wait(const QCommandLineParser &parser, const option_set &set, cli_options *options)
{
    // Without --wait the default in cli_options stays. run_upgrade() waits only when wait_seconds
    // is 0 or more.
    if (!parser.isSet(set.wait))
        return QString();
    const QString value = parser.value(set.wait);
    // The word comes from read_arguments(), but --wait=forever typed in full does the same.
    if (value == wait_forever) {
        options->wait_seconds = std::numeric_limits<double>::infinity();
        return QString();
    }
    bool number = false;
    options->wait_seconds = value.toDouble(&number);
    // The test is written as !(x >= 0) because it also catches NaN, for which x < 0 would be
    // false. A typed "inf" is refused as well: waiting without end has its own word. A wait of 0
    // is allowed.
    if (!number || !(options->wait_seconds >= 0) || std::isinf(options->wait_seconds))
        return QString("--wait needs a number of seconds, not '%1'").arg(value);
    return QString();
}

QString read_color(const QCommandLineParser &parser, const option_set &set, cli_options *options)
{
    if (!parser.isSet(set.color))
        return QString();
    // The last --color wins when several are given, and the match is exact, so "Always" is
    // refused.
    const QString when = parser.value(set.color);
    const std::pair<const char *, cli_color> choices[] = {
        {"never", CLI_COLOR_NEVER}, {"auto", CLI_COLOR_AUTO}, {"always", CLI_COLOR_ALWAYS}};
    for (const auto &choice : choices)
        if (when == choice.first) {
            options->color = choice.second;
            return QString();
        }
    return QString("--color takes never, auto or always, not '%1'").arg(when);
}

QString read_station_values(const QCommandLineParser &parser, const option_set &set,
                            cli_station_options *station)
{
    // values() returns every --port in the order given, where value() would return only the last.
    for (const QString &port : parser.values(set.port)) {
        if (port.isEmpty())
            return "--port needs a location";
        station->ports.push_back(raw_bytes(port));
    }
    station->serial_prefix = raw_bytes(parser.value(set.serial_prefix));
    station->expect_version = raw_bytes(parser.value(set.expect_version));
    // Lower case is how inspect_image() writes a digest, and the pattern below accepts nothing
    // else, so digits typed as A to F are converted first.
    station->sha256 = parser.value(set.sha256).toLower().toStdString();
    station->log_path = raw_bytes(parser.value(set.log));
    if (parser.isSet(set.expect_version) && station->expect_version.empty())
        return "--expect-version needs a version";
    if (parser.isSet(set.log) && station->log_path.empty())
        return "--log needs a file";
    const QRegularExpression hex("^[0-9a-f]{64}$");
    // isSet() comes first because an absent option gives an empty text, which the pattern would
    // refuse. A SHA-256 is 32 bytes, hence 64 digits.
    if (parser.isSet(set.sha256) && !hex.match(QString::fromStdString(station->sha256)).hasMatch())
        return "--sha256 needs 64 hexadecimal digits";
    if (parser.isSet(set.jobs)) {
        bool number = false;
        station->jobs = parser.value(set.jobs).toInt(&number);
        if (!number || station->jobs < 1)
            return "--jobs needs a whole number of 1 or more";
    }
    if (parser.isSet(set.settle)) {
        bool number = false;
        station->settle_seconds = parser.value(set.settle).toDouble(&number);
        // NaN, negative and infinite values fail as they do in read_wait(). Unlike --jobs,
        // fractions such as 0.5 and a plain 0 are accepted.
        if (!number || !(station->settle_seconds >= 0) || std::isinf(station->settle_seconds))
            return "--settle needs a number of seconds";
    }
    return QString();
}

QString read_station(const QCommandLineParser &parser, const option_set &set,
                     cli_options *options)
{
    options->command = CLI_COMMAND_STATION;
    // The first entry is the word station and the second the file, so exactly two are wanted.
    const QStringList args = parser.positionalArguments();
    if (args.size() < 2)
        return "station needs a firmware file";
    if (args.size() > 2)
        return "station takes one firmware file";
    options->image = raw_bytes(args[1]);
    if (parser.isSet(set.device) || parser.isSet(set.serial) || parser.isSet(set.all) ||
        parser.isSet(set.wait))
        return "station takes no --device, --serial, --all or --wait (see --port and "
               "--serial-prefix)";
    if (const QString problem = history_options_refused(parser, set, "station", false);
        !problem.isEmpty())
        return problem;
    if (const QString problem = read_history_choice(parser, set, options); !problem.isEmpty())
        return problem;
    return read_station_values(parser, set, &options->station);
}

// The command and its arguments; an empty text when they make sense, else what is wrong.
QString read_command(const QCommandLineParser &parser, const option_set &set,
                     cli_options *options)
{
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return "no command given (" + command_names() + ")";
    if (args[0] == "list") {
        options->command = CLI_COMMAND_LIST;
        if (args.size() > 1)
            return "list takes no file";
        if (parser.isSet(set.device) || parser.isSet(set.serial) || parser.isSet(set.all) ||
            parser.isSet(set.wait))
            return "list takes no --device, --serial, --all or --wait";
        if (const QString problem = history_options_refused(parser, set, "list", true);
            !problem.isEmpty())
            return problem;
        return station_options_refused(parser, set, "list");
    }
    if (args[0] == "station")
        return read_station(parser, set, options);
    if (args[0] == "history")
        return read_history(parser, set, options);
    // Both texts go in with one arg() call, so a "%2" inside the user's word is not taken for a
    // placeholder.
    if (args[0] != "upgrade")
        return QString("unknown command '%1' (%2)").arg(args[0], command_names());
    options->command = CLI_COMMAND_UPGRADE;
    if (args.size() < 2)
        return "upgrade needs a firmware file";
    if (args.size() > 2)
        return "upgrade takes one firmware file";
    // Only the name is taken here; the file is first opened by inspect_image(), after parsing has
    // succeeded.
    options->image = raw_bytes(args[1]);
    if (const QString problem = upgrade_options_refused(parser, set); !problem.isEmpty())
        return problem;
    if (const QString problem = read_history_choice(parser, set, options); !problem.isEmpty())
        return problem;
    options->expect_version = raw_bytes(parser.value(set.expect_version));
    if (parser.isSet(set.expect_version) && options->expect_version.empty())
        return "--expect-version needs a version";
    if (const QString problem = read_wait(parser, set, options); !problem.isEmpty())
        return problem;
    return read_selector(parser, set, &options->selector);
}

// Decides whether the word after --wait is its time. "2.5" is; "-5" and "nan" are not, and stay
// words of their own. "inf" is taken here and then refused by read_wait(), which gives the clearer
// message.
bool is_seconds(const char *word)
{
    bool number = false;
    const double seconds = QString::fromLatin1(word).toDouble(&number);
    return number && seconds >= 0;
}

// One character per byte: a file name or a serial that is not UTF-8 comes back unchanged.
// --wait takes a time as --wait=SECONDS or as a number in the next word; alone it waits
// without end, so the next word stays a word of its own when it is no number.
QStringList read_arguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        // Only the exact word is rewritten; --wait=20 passes through as it is. "--wait 20 fw.bin"
        // becomes "--wait=20" and "fw.bin", and the ++i skips the number just used. "--wait
        // fw.bin" becomes "--wait=forever" and "fw.bin", so the parser cannot take the file name
        // for the time.
        if (QByteArray(argv[i]) != "--wait")
            arguments << QString::fromLatin1(argv[i]);
        else if (i + 1 < argc && is_seconds(argv[i + 1]))
            arguments << QString("--wait=") + QString::fromLatin1(argv[++i]);
        else
            arguments << QString("--wait=") + wait_forever;
    }
    return arguments;
}

} // namespace

// Returns -1 when the options are filled and the command should run, or else the status to end
// with: CLI_OK after help or version, CLI_USAGE after a complaint. cli_main() tells these apart by
// the sign. The options are reset only after the help and version branches, so those leave them
// untouched.
int cli_parse(int argc, char **argv, const cli_io &io, cli_options *options)
{
    QCommandLineParser parser;
    option_set set;
    describe_options(&parser, set);
    const QStringList arguments = read_arguments(argc, argv);
    // parse() only reports a failure, where process() would print Qt's own text and exit the
    // program.
    if (!parser.parse(arguments))
        return usage_error(io, parse_problem(parser, arguments, set));
    if (parser.isSet(set.help)) {
        // Help comes before the command's own checks, so "upgrade --help" works without a file. A
        // missing or unknown command gets the general help.
        const QStringList args = parser.positionalArguments();
        const command_usage *command = args.isEmpty() ? nullptr : find_command(args[0]);
        fputs((command ? command_help(*command, set) : help_text(parser)).constData(), io.out);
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
    // The first complaint is the only one shown, so a bad --color hides one about the command.
    QString problem = read_color(parser, set, options);
    if (problem.isEmpty())
        problem = read_command(parser, set, options);
    if (!problem.isEmpty())
        return usage_error(io, problem);
    return -1;
}

// One v gives 2 + 1 = 3 and three give 2 + 3 = 5; further ones keep raising the level.
int cli_log_level(const cli_options &options)
{
    // A success says only what the program itself has to say; the core's log is for -v.
    return options.verbosity > 0 ? log_level_below_v + options.verbosity : 0;
}
