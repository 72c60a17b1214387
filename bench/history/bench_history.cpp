// The upgrade history's figures. It prints:
// - the median time of `pell-x2-upgrade history --serial S` and of `history --failed --limit
//   50` on a history of 1,000,000 rows (the whole command: open, query, the table written to
//   /dev/null), over 21 runs each;
// - rows written per second by 16 writers at once, each with its own connection as 16 station
//   jobs in 16 programs would have, every row begun and then completed as an upgrade does.
// Usage: bench_history [rows] [folder]   (default 1000000 rows, in /tmp; the file is kept and
// reused when it already holds the rows)
#include "cli.h"
#include "upgrade/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using bench_clock = std::chrono::steady_clock;

double since(bench_clock::time_point start)
{
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

std::string serial_of(long n)
{
    char text[32];
    snprintf(text, sizeof text, "PX2-%06ld", n);
    return text;
}

long rows_in(history_store &store)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(store.connection(), "SELECT count(*) FROM upgrades", -1, &stmt, nullptr);
    const long count = sqlite3_step(stmt) == SQLITE_ROW ? long(sqlite3_column_int64(stmt, 0)) : 0;
    sqlite3_finalize(stmt);
    return count;
}

// A line's year of rows: 100,000 devices upgraded about ten times each, one in 50 failing.
void fill(history_store &store, long rows)
{
    std::string reason;
    sqlite3_exec(store.connection(), "BEGIN", nullptr, nullptr, nullptr);
    for (long i = rows_in(store); i < rows; ++i) {
        history_row row;
        row.started = "2026-01-01T00:00:00Z";
        row.ended = "2026-01-01T00:00:05Z";
        row.program = "pell-x2-upgrade station";
        row.location = "1-" + std::to_string(i % 16 + 1);
        row.serial = serial_of((i * 7919) % 100000);
        row.version_before = "1.0.0";
        row.version_after = i % 50 == 0 ? "" : "2.0.0";
        row.image_sha256 = std::string(64, 'a');
        row.image_size = 57344;
        row.outcome = i % 50 == 0 ? "failed" : "upgraded";
        row.error = i % 50 == 0 ? "timeout" : "";
        row.reason = i % 50 == 0 ? "the write of page 48 was not answered: no reply within 10 s" : "";
        row.stage = i % 50 == 0 ? "writing" : "done";
        row.left_in = i % 50 == 0 ? "bootloader" : "application";
        row.seconds = 5.2;
        if (store.begin(row, &reason) < 0) {
            fprintf(stderr, "fill: %s\n", reason.c_str());
            break;
        }
    }
    sqlite3_exec(store.connection(), "COMMIT", nullptr, nullptr, nullptr);
}

// The median wall time of the command, in milliseconds.
double median_ms(std::vector<std::string> args)
{
    std::vector<double> times;
    FILE *out = fopen("/dev/null", "w");
    args.insert(args.begin(), "pell-x2-upgrade");
    for (int run = 0; run < 21; ++run) {
        std::vector<char *> argv;
        for (std::string &word : args)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        const auto start = bench_clock::now();
        const int status = cli_main(int(args.size()), argv.data(), cli_io{out, stderr, true});
        times.push_back(since(start) * 1000);
        if (status != 0)
            fprintf(stderr, "history ended with %d\n", status);
    }
    fclose(out);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Rows per second by `writers` writers of `each` rows at once.
double rows_per_second(const std::string &path, int writers, int each)
{
    std::vector<std::thread> threads;
    const auto start = bench_clock::now();
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&path, w, each] {
            history_writer writer(path, "job " + std::to_string(w));
            for (int i = 0; i < each; ++i) {
                history_row row;
                row.serial = serial_of(w * each + i);
                const int64_t id = writer.begin(row);
                row.outcome = "upgraded";
                writer.complete(id, row);
            }
            if (writer.lost())
                fprintf(stderr, "writer %d lost rows: %s\n", w, writer.take_fault().c_str());
        });
    for (std::thread &thread : threads)
        thread.join();
    return writers * each / since(start);
}

} // namespace

int main(int argc, char **argv)
{
    const long rows = argc > 1 ? atol(argv[1]) : 1000000;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string big = folder + "/bench-history-" + std::to_string(rows) + ".sqlite";
    std::string reason, notice;
    {
        auto store = history_store::open(big, HISTORY_BUSY_MS, &reason, &notice);
        if (!store) {
            fprintf(stderr, "%s: %s\n", big.c_str(), reason.c_str());
            return 1;
        }
        const auto start = bench_clock::now();
        fill(*store, rows);
        printf("history of %ld rows in %s (filled in %.1f s)\n", rows_in(*store), big.c_str(),
               since(start));
    }
    printf("history --serial S (median of 21):         %.2f ms\n",
           median_ms({"history", "--serial", serial_of(4242), "--history", big}));
    printf("history --failed --limit 50 (median of 21): %.2f ms\n",
           median_ms({"history", "--failed", "--limit", "50", "--history", big}));

    const std::string shared = folder + "/bench-history-writers.sqlite";
    for (const char *suffix : {"", "-wal", "-shm"})
        remove((shared + suffix).c_str());
    printf("16 writers at once, 200 rows each:          %.0f rows per second\n",
           rows_per_second(shared, 16, 200));
    return 0;
}
