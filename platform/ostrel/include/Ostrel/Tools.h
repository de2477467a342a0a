#pragma once

#include <cstdint>
#include <string>

namespace Nimbex::Utilities {

class Tools {
public:
    // Starts the program directly (no shell) with exactly one argument, the
    // text up to its first NUL character, waits for it and gives its exit
    // code. A program that cannot be started or dies by a signal gives a
    // non-zero code.
    static std::uint32_t RunWait(const std::wstring& program, const std::wstring& argument);
};

} // namespace Nimbex::Utilities
