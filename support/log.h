// Levelled diagnostics to standard error and wall-clock helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/time.h>

// Global threshold: a message prints when 0 < level <= log_level. Starts at 2. Set by a front
// end before it starts any thread that logs; read by every thread afterwards.
extern int32_t log_level;

// One output stream per level 0..5, all bound to standard error before main runs. A front end
// routes them elsewhere only while no other thread logs (before its jobs start, after they end).
extern FILE *logfds[6];

// printf-style message on the stream of `level`; adds nothing of its own.
void _log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The message "[E] function(line): text" at `level`, its letter (E, I, D, V) taken from the
// level; it goes through _log, so the threshold applies. Used through PELL_LOG.
void log_located(int level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs at `level` with the prefix "[E] <this function>(<this line>): ".
#define PELL_LOG(level, ...) log_located((level), __func__, __LINE__, __VA_ARGS__)
// PELL_LOG for a line whose fixed words name another function than the one logging.
#define PELL_LOG_AS(level, function, ...) log_located((level), (function), __LINE__, __VA_ARGS__)

// Sets the threshold, capped at 5; 0 or below silences everything.
void set_loglevel(int level);

// Microseconds from `start` to now; negative when `start` lies in the future.
int64_t time_elapsed_us(const struct timeval *start);

// 1 when at least `span_us` microseconds passed since `start` (unsigned comparison), else 0.
int time_has_elapsed_us(const struct timeval *start, uint64_t span_us);

// minutes * 100 + seconds + microseconds / 1e6 of the local time now.
float get_tstamp(void);

// The arithmetic of get_tstamp for a given local minute, second and microsecond: summed in
// double precision and rounded to float once.
float tstamp_from_time(int minutes, int seconds, int64_t microseconds);

// Local date of `time` as "%b %d %H:%M %Y" into `buf` (needs at least 30 bytes).
void epoch_to_date(int32_t time, char *buf, int size);
