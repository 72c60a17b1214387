// The signals that end the command line (SIGINT, SIGTERM, SIGHUP), recorded rather than obeyed
// at once, so that an upgrade between its first reset and its done request is never cut short
// by the first one. SIGPIPE is ignored: a closed output is an error to report, not a death.
#pragma once

#include <atomic>

// Installs the recording handlers and ignores SIGPIPE; once per process, before any thread.
void cli_signals_install(void);
// The first of SIGINT, SIGTERM or SIGHUP received since the install, or 0.
int cli_signal_first(void);
// How many of them were received.
int cli_signal_count(void);
// Readable whenever a signal arrived since the last cli_signal_drain, for poll loops.
int cli_signal_fd(void);
// Empties cli_signal_fd, so that a poll loop sleeps again until the next signal.
void cli_signal_drain(void);
// Raised by the second signal: upgrades given it stop before their next flash write.
const std::atomic<bool> *cli_abort_flag(void);
// 128 + the first signal (130, 143, 129), or 0 when none arrived.
int cli_signal_status(void);
