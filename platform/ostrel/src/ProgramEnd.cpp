// How Tools reads a program's end, alike on every system.

#include "ProgramEnd.h"

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Text.h"

namespace Nimbex::Utilities {

void LastLineOf::Append(const char* data, std::size_t size)
{
    tail.append(data, size);
    if (tail.size() > 2 * Kept) {
        tail.erase(0, tail.size() - Kept);
    }
}

std::string LastLineOf::Line() const
{
    std::string line = tail;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (const auto newline = line.rfind('\n'); newline != std::string::npos) {
        line.erase(0, newline + 1);
    }
    return line.size() > Kept ? line.substr(line.size() - Kept) : line;
}

void LogExitCode(const std::wstring& program, std::uint32_t code, const std::string& said)
{
    if (code != 0) {
        Diagnostics::Failure(program + L" ended with exit code " + std::to_wstring(code) +
                             (said.empty() ? L"" : L": " + Text::FromUtf8Lossy(said)));
    }
}

} // namespace Nimbex::Utilities
