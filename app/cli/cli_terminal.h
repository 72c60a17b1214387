// What the terminal behind standard output is asked to do: lines redrawn in place, colours.
#pragma once

#include <string>

enum cli_color {
    CLI_COLOR_AUTO,   // on a terminal that can show them, unless NO_COLOR is set
    CLI_COLOR_NEVER,
    CLI_COLOR_ALWAYS, // also into a pipe or a file
};

// True when output to a terminal may move the cursor: TERM is set and not "dumb".
bool terminal_redraws(bool out_is_terminal);
// Whether outcomes are shown in colour under `choice`.
bool outcome_colors(cli_color choice, bool out_is_terminal);
// `words` that begin with an outcome (upgraded, failed, skipped) with that word in its colour
// when `color`; any other words as they are. `words` must be safe for a terminal already.
std::string painted_outcome(const std::string &words, bool color);
