#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nimbex::Utilities {

// The exit codes Tools gives when the program could not be started, or its
// end could not be awaited.
constexpr std::uint32_t CannotStart = 127;
constexpr std::uint32_t CannotWait = 126;

// The last line a program wrote to its standard error, taken from what is
// read from it piece by piece; at most a few KiB are kept.
class LastLineOf {
public:
    void Append(const char* data, std::size_t size);
    // The last line, without its line end.
    std::string Line() const;

private:
    static constexpr std::size_t Kept = 4096;
    std::string tail;
};

// Logs a non-zero exit `code` of `program`, with the last line it `said` on
// its standard error when there is one.
void LogExitCode(const std::wstring& program, std::uint32_t code, const std::string& said);

} // namespace Nimbex::Utilities
