#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Nimbex::Utilities {

class Tools {
public:
    // The longest argument RunWait can pass, in bytes of its UTF-8 form and
    // without the closing NUL: Linux takes at most 128 KiB (32 pages) for
    // one argument, its NUL included.
    static constexpr std::size_t MaxArgumentLength = 128 * 1024 - 1;

    // Starts the program directly (no shell) with exactly one argument, the
    // text up to its first NUL character, waits for it and gives its exit
    // code. A program that cannot be started or dies by a signal gives a
    // non-zero code: 127 when it cannot be started (the path is used as
    // given, never searched in PATH), 128 + the signal's number when a
    // signal ended it, 126 when its end could not be awaited. The program
    // gets this process's environment, default signal handling, and none of
    // this process's descriptors but standard input, output and error.
    static std::uint32_t RunWait(const std::wstring& program, const std::wstring& argument);

    // Waits that long on the calling thread: the plug-in's one way of
    // pausing, so that a test can count its pauses instead of waiting.
    static void Sleep(std::chrono::milliseconds duration);
};

} // namespace Nimbex::Utilities
