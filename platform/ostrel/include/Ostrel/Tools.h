#pragma once

#include <cstdint>
#include <string>

namespace Nimbex::Utilities {

class Tools {
public:
    // Starts the program directly (no shell) with exactly one argument, the
    // text up to its first NUL character, waits for it and gives its exit
    // code. A program that cannot be started or dies by a signal gives a
    // non-zero code: 127 when it cannot be started (the path is used as
    // given, never searched in PATH), 128 + the signal's number when a
    // signal ended it, 126 when its end could not be awaited. The program
    // gets this process's environment, default signal handling, and none of
    // this process's descriptors but standard input, output and error.
    static std::uint32_t RunWait(const std::wstring& program, const std::wstring& argument);
};

} // namespace Nimbex::Utilities
