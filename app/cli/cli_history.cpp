/*
 * Records each upgrade as a history row and prints stored rows as a table or as JSON Lines. Around
 * an upgrade, cli_history_begin opens the rows, cli_history_complete fills them in by the ids it
 * returned, and cli_history_status reports trouble and settles the exit status. Reading is
 * separate: run_history opens the store, turns the options into a filter and hands the rows found
 * to show_rows. Both output forms come from the same history_row, in which negative numbers mean
 * unknown.
 */
#include "cli_history.h"
#include "cli_json.h"

#include "station_screen.h"
#include "support/safe_text.h"
#include "support/utf8.h"
#include "upgrade/device_history.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cerrno>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

const char *const program = "pell-x2-upgrade";

// JSON numbers pass through double here, which is exact for integers up to 2^53.
QJsonValue number_or_null(int64_t value)
{
    return value < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(value));
}

QJsonValue flash_of(const history_row &row)
{
    // An unknown total makes the whole object null; with a known total each other figure can still
    // be null by itself.
    if (row.flash_total < 0)
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{{"total", number_or_null(row.flash_total)},
                       {"app", number_or_null(row.flash_app)},
                       {"page_size", number_or_null(row.flash_page_size)},
                       {"sector_size", number_or_null(row.flash_sector_size)}};
}

// Device text made safe, then cut or padded to `width` columns and a space: a long serial
// does not push the outcome off the terminal. A cut text ends in "~".
std::string column(const std::string &text, size_t width)
{
    std::string shown = text.empty() ? "-" : safe_text(text);
    if (utf8_columns(shown) > width)
        shown = utf8_cut_to_columns(shown, width - 1) + "~";
    // The cut above guarantees that the text is no wider than `width`; otherwise this unsigned
    // subtraction would wrap to a huge padding.
    shown.append(width - utf8_columns(shown), ' ');
    return shown + " ";
}

// "2026-12-17T10:31:02Z" as "2026-12-17 10:31".
std::string minute_of(const std::string &iso)
{
    std::string shown = iso.substr(0, 16);
    // Shorter text has no separator to replace; an empty time stays empty and column() shows it as
    // "-".
    if (shown.size() > 10)
        shown[10] = ' ';
    return shown;
}

std::string table_header()
{
    // The widths must equal those in history_table_line, or headings and values drift apart. The
    // reason comes last and unpadded, as its length is open.
    return column("STARTED (UTC)", 16) + column("LOCATION", 8) + column("SERIAL", 12) +
           column("FROM", 8) + column("TO", 8) + column("OUTCOME", 11) + "REASON";
}

void put_line(FILE *out, const std::string &line, int columns)
{
    fprintf(out, "%s\n", columns > 0 ? fit_to_width(line, columns).c_str() : line.c_str());
}

// The table (a header, then a line per row) or the JSON Lines.
int show_rows(const cli_options &options, const cli_io &io, const std::vector<history_row> &rows,
              int columns)
{
    if (!options.json)
        put_line(io.out, table_header(), columns);
    for (const history_row &row : rows)
        put_line(io.out, options.json ? history_json_line(row) : history_table_line(row),
                 options.json ? 0 : columns);
    fflush(io.out);
    return CLI_OK;
}

} // namespace

std::string cli_history_path(const cli_options &options)
{
    return options.no_history ? std::string() : history_choose_path(options.history_path);
}

history_row cli_history_row(const device_result &result, const image_info &image)
{
    history_row row = history_row_from(result);
    row.image_path = image.path;
    row.image_sha256 = image.sha256;
    row.image_size = int64_t(image.size); // read before any upgrade started
    return row;
}

std::vector<int64_t> cli_history_begin(history_writer *history,
                                       const std::vector<dev_listing> &devices,
                                       const image_info &image)
{
    std::vector<int64_t> ids;
    for (const dev_listing &listing : devices) {
        // Only the listing is set; the other fields keep their defaults until cli_history_complete
        // replaces the row's content.
        device_result starting;
        starting.listing = listing;
        ids.push_back(history->begin(cli_history_row(starting, image)));
    }
    return ids;
}

void cli_history_complete(history_writer *history, const std::vector<int64_t> &ids,
                          const std::vector<device_result> &results, const image_info &image)
{
    // Ids and results are matched by position, so both must follow the order of the devices given
    // to cli_history_begin. If the lengths differ, the surplus is ignored.
    for (size_t i = 0; i < results.size() && i < ids.size(); ++i)
        history->complete(ids[i], cli_history_row(results[i], image));
}

int cli_history_status(history_writer *history, FILE *err, int status)
{
    const std::string notice = history->take_notice();
    if (!notice.empty())
        fprintf(err, "%s: the upgrade history %s\n", program, safe_text(notice).c_str());
    const std::string fault = history->take_fault();
    if (!fault.empty())
        fprintf(err, "%s: the upgrade history could not keep this upgrade: %s\n", program,
                safe_text(fault).c_str());
    fflush(err);
    // A lost row changes only a successful status: 0 becomes 6, while a failed upgrade's 1 stays
    // 1, so the more serious news wins.
    return history->lost() && status == CLI_OK ? CLI_OUTPUT_ERROR : status;
}

std::string history_table_line(const history_row &row)
{
    // The padded columns with their spaces take 69 columns in all, so the reason starts in the
    // 70th.
    return column(minute_of(row.started), 16) + column(row.location, 8) + column(row.serial, 12) +
           column(row.version_before, 8) + column(row.version_after, 8) +
           column(row.outcome, 11) + safe_text(row.reason);
}

std::string history_json_line(const history_row &row)
{
    QJsonObject object;
    object["id"] = double(row.id);
    object["started"] = json_text_or_null(row.started);
    object["ended"] = json_text_or_null(row.ended);
    object["program"] = json_text_or_null(row.program);
    object["host"] = json_text_or_null(row.host);
    object["location"] = json_text_or_null(row.location);
    object["serial"] = json_text_or_null(row.serial);
    object["version_before"] = json_text_or_null(row.version_before);
    object["version_after"] = json_text_or_null(row.version_after);
    object["image_path"] = json_text_or_null(row.image_path);
    object["image_sha256"] = json_text_or_null(row.image_sha256);
    object["image_size"] = number_or_null(row.image_size);
    object["outcome"] = json_text_or_null(row.outcome);
    object["error"] = json_text_or_null(row.error);
    object["reason"] = json_text_or_null(row.reason);
    object["stage"] = json_text_or_null(row.stage);
    object["left_in"] = json_text_or_null(row.left_in);
    // Rounded to milliseconds: 12.34567 is written as 12.346. A negative duration means none is
    // known.
    object["duration_s"] = row.seconds < 0 ? QJsonValue(QJsonValue::Null)
                                           : QJsonValue(std::round(row.seconds * 1000.0) / 1000.0);
    object["flash"] = flash_of(row);
    // The compact form has no line breaks, which JSON Lines needs. QJsonObject sorts its keys, so
    // the order of the assignments above does not show.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

int cli_terminal_columns(int fd)
{
    struct winsize size = {};
    // A terminal may answer with 0 columns; passing that on would mean "not cut" to put_line, so
    // it is treated as no answer.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80; // a terminal that does not tell
}

int run_history(const cli_options &options, const cli_io &io, int columns)
{
    const std::string path = history_choose_path(options.history_path);
    // Only a missing file counts as an empty history. Any other failure, such as a denied folder,
    // goes on to the open below, where it can be reported. errno is read directly after access(),
    // before another call can change it.
    if (!path.empty() && access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return show_rows(options, io, {}, columns); // nothing remembered yet: no file made for it
    std::string reason, notice;
    // An empty path gives no store and no reason; the error message below then supplies "no home
    // folder".
    std::unique_ptr<history_store> store =
        path.empty() ? nullptr : history_store::open(path, HISTORY_BUSY_MS, &reason, &notice);
    // Printed before the query, so the notice appears even when reading then fails, and on err, so
    // it does not mix with JSON on out.
    if (!notice.empty())
        fprintf(io.err, "%s: the upgrade history %s\n", program, safe_text(notice).c_str());
    history_filter filter;
    filter.serial = options.selector.serial;
    filter.location = options.selector.location;
    filter.failed_only = options.history.failed;
    filter.since = options.history.since;
    filter.limit = options.history.limit;
    std::vector<history_row> rows;
    // The null test comes first, so query() runs only on an open store; either failure leads to
    // the same message.
    if (!store || !store->query(filter, &rows, &reason)) {
        fprintf(io.err, "%s: the upgrade history cannot be read: %s: %s\n", program,
                safe_text(path).c_str(), safe_text(path.empty() ? "no home folder" : reason).c_str());
        fflush(io.err);
        return CLI_UPGRADE_FAILED;
    }
    return show_rows(options, io, rows, columns);
}
