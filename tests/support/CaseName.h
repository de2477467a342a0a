#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// A GoogleTest parameter name made of a table row's text, so that CTest lists
// the same readable name on every build: words in upper camel case, option
// dashes dropped, a sign before a digit spelt out ("--start -1" gives
// "StartMinus1"), other punctuation a word break. Empty text gives "Nothing".
inline std::string CaseName(std::string_view text)
{
    std::string name;
    bool wordStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool digitNext = i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]));
        if (std::isalnum(c)) {
            name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
            wordStart = false;
        } else if ((c == '-' || c == '+') && digitNext) {
            name += c == '-' ? "Minus" : "Plus";
            wordStart = true;
        } else {
            wordStart = true;
        }
    }
    return name.empty() ? "Nothing" : name;
}

// The words joined by spaces, then as CaseName; a word "{}" reads "empty object".
inline std::string CaseName(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words) {
        text += (word == "{}" ? "empty object" : word) + " ";
    }
    return CaseName(text);
}

} // namespace TestSupport
