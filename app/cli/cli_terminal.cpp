/*
 * Decides whether output may redraw lines or carry colour, and paints the outcome word that a
 * message begins with. An explicit colour choice settles the matter; the automatic one needs a
 * terminal that can redraw and no NO_COLOR.
 */
#include "cli_terminal.h"

#include <cstdlib>
#include <cstring>

namespace
{

bool set_and_not_empty(const char *name)
{
    // A variable set to the empty string counts as unset, so an empty NO_COLOR leaves colours on.
    const char *value = std::getenv(name);
    return value && *value;
}

struct outcome_color {
    const char *word;
    const char *sgr; // the Select Graphic Rendition that starts its colour
};

const outcome_color outcome_colors_by_word[] = {
    {"upgraded", "\x1b[32m"}, // green
    {"failed", "\x1b[31m"},   // red
    {"skipped", "\x1b[33m"},  // yellow
};

const char *const sgr_reset = "\x1b[0m";

// The word `words` begins with, when a whole word.
bool begins_with_word(const std::string &words, const char *word)
{
    const size_t length = std::strlen(word);
    // The word must end the text or be followed by a space or colon: "failed: reason" matches,
    // "failedover" does not.
    return words.compare(0, length, word) == 0 &&
           (words.size() == length || words[length] == ' ' || words[length] == ':');
}

} // namespace

bool terminal_redraws(bool out_is_terminal)
{
    const char *term = std::getenv("TERM");
    return out_is_terminal && term && *term && std::strcmp(term, "dumb") != 0;
}

bool outcome_colors(cli_color choice, bool out_is_terminal)
{
    if (choice != CLI_COLOR_AUTO)
        return choice == CLI_COLOR_ALWAYS;
    return terminal_redraws(out_is_terminal) && !set_and_not_empty("NO_COLOR");
}

std::string painted_outcome(const std::string &words, bool color)
{
    if (!color)
        return words;
    for (const outcome_color &outcome : outcome_colors_by_word)
        if (begins_with_word(words, outcome.word))
            return outcome.sgr + std::string(outcome.word) + sgr_reset +
                   words.substr(std::strlen(outcome.word));
    return words;
}
