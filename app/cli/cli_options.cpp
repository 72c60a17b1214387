#include "cli_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <vector>

namespace
{

const char *const program = "pell-x2-upgrade";
// -v shows the log up to level 3, -vv up to 4, -vvv everything.
constexpr int log_level_below_v = 2;

const char *const usage_lines =
    "Usage: pell-x2-upgrade list [--json]\n"
    "       pell-x2-upgrade upgrade FILE [--json]\n"
    "                       [--device LOCATION | --serial SERIAL | --all]\n";

// What the parser cannot tell from the options alone, kept short: the manual page has the
// rest. Every line stays within 80 columns.
const char *const help_epilogue =
    "\n"
    "Commands:\n"
    "  list     Show every Pell x2 on the bus: USB location, mode, serial number,\n"
    "           firmware version and whether you may open it.\n"
    "  upgrade  Write the firmware image FILE to a Pell x2 and read its new version\n"
    "           back. With several on the bus, choose with --device, --serial or\n"
    "           --all.\n"
    "\n"
    "Exit status:\n"
    "  0 success, 1 an upgrade failed, 2 usage error, 3 no (chosen) Pell x2 on the\n"
    "  bus, 4 no permission to open it, 5 the image file is unusable, 6 the output\n"
    "  could not be written; 130, 143, 129 ended by SIGINT, SIGTERM, SIGHUP (an\n"
    "  upgrade under way finishes first). With --all the highest status counts.\n"
    "\n"
    "See pell-x2-upgrade(1) for the JSON fields, the udev rule and examples.\n";

struct option_set {
    QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
    QCommandLineOption version{{"V", "version"}, "Show the program's version and exit."};
    QCommandLineOption verbose{{"v", "verbose"},
                               "Show the log and the device trace on standard error; repeat "
                               "for more (-vv, -vvv)."};
    QCommandLineOption quiet{{"q", "quiet"}, "No progress lines: only the outcome."};
    QCommandLineOption json{"json", "Write one JSON document on standard output at the end."};
    QCommandLineOption device{"device", "Upgrade the Pell x2 at this USB location (see 'list').",
                              "LOCATION"};
    QCommandLineOption serial{"serial", "Upgrade the Pell x2 with this serial number.", "SERIAL"};
    QCommandLineOption all{"all", "Upgrade every Pell x2 on the bus at once."};

    // Every option, in the order the help lists them.
    std::vector<const QCommandLineOption *> every() const
    {
        return {&help, &version, &verbose, &quiet, &json, &device, &serial, &all};
    }
};

void describe_options(QCommandLineParser *parser, const option_set &set)
{
    parser->setApplicationDescription("Upgrades the firmware of Pell x2 USB remotes.");
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const QCommandLineOption *option : set.every())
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

// The word on the command line that named `name`: "--name" or "-n", as the user wrote it.
QString as_written(const QStringList &arguments, const QString &name)
{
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
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &word = arguments[i];
        if (word == "--")
            break;
        for (const QCommandLineOption *option : set.every())
            for (const QString &name : option->names()) {
                const bool takes_value = !option->valueName().isEmpty();
                if (takes_value && word == "--" + name && i + 1 == arguments.size())
                    return QString("option '%1' needs a %2").arg(word, option->valueName());
                if (!takes_value && word.startsWith("--" + name + "="))
                    return QString("option '--%1' takes no value").arg(name);
            }
    }
    // Anything else the parser may find: its text, in lower case and without the full stop.
    QString text = parser.errorText();
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    if (text.endsWith('.'))
        text.chop(1);
    return text;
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
        return usage_error(io, parse_problem(parser, arguments, set));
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
    // A success says only what the program itself has to say; the core's log is for -v.
    return options.verbosity > 0 ? log_level_below_v + options.verbosity : 0;
}
