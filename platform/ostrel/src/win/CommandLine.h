#pragma once

#include <string>
#include <string_view>

namespace Nimbex::Utilities {

// Appends the argument to a command line so that the C runtime's parser
// (and CommandLineToArgvW) gives it back unchanged as one argument: in
// quotes when it is empty or holds white space or a quote; a quote inside is
// escaped with a backslash, and the backslashes that precede a quote, or the
// closing quote, are doubled. Backslashes elsewhere stay as they are. No
// shell reads the line, so its characters (% ^ & |) need nothing.
inline void AppendQuotedArgument(std::wstring& line, std::wstring_view argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(argument);
        return;
    }
    line.push_back(L'"');
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line.push_back(argument[i]);
    }
    line.push_back(L'"');
}

// The command line of a program and its one argument. The program comes
// first in quotes, which the parser takes literally up to the next quote
// (a path cannot hold one); empty when the program's path holds a quote.
inline std::wstring CommandLineOf(std::wstring_view program, std::wstring_view argument)
{
    if (program.find(L'"') != std::wstring_view::npos) {
        return {};
    }
    std::wstring line;
    line.reserve(program.size() + argument.size() + 8);
    line.push_back(L'"');
    line.append(program);
    line.append(L"\" ");
    AppendQuotedArgument(line, argument);
    return line;
}

} // namespace Nimbex::Utilities
