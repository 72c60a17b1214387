// Literal text inside a regular expression.
#pragma once

#include <regex>
#include <string>

inline std::string regex_escape(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}
