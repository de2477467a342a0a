#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Nimbex::Utilities {

class Tools {
public:
#ifdef _WIN32
    // The longest argument RunWait can pass, in UTF-16 units before quoting:
    // Windows takes at most 32767 units for the whole command line, its NUL
    // included; 1024 of them are kept for the quoted program path, and an
    // argument that quoting makes longer than the rest fails to start.
    static constexpr std::size_t MaxArgumentLength = 32767 - 1 - 1024;
#else
    // The longest argument RunWait can pass, in bytes of its UTF-8 form and
    // without the closing NUL: Linux takes at most 128 KiB (32 pages) for
    // one argument, its NUL included.
    static constexpr std::size_t MaxArgumentLength = 128 * 1024 - 1;
#endif

    // Starts the program directly (no shell) with exactly one argument, the
    // text up to its first NUL character, waits for it and gives its exit
    // code. A program that cannot be started or dies by a signal gives a
    // non-zero code: 127 when it cannot be started (the path is used as
    // given, never searched in PATH), 128 + the signal's number when a
    // signal ended it, 126 when its end could not be awaited. The program
    // gets this process's environment, default signal handling, and none of
    // this process's descriptors but standard input, output and error.
    // On Windows the argument reaches the program's argv[1] as it is (quoted
    // for the C runtime's parser), the exit code is the program's own (an
    // NTSTATUS value when it crashed), and a program that asks for
    // administrator rights in its manifest is started through UAC's consent
    // ("runas"), without the pipe for its standard error.
    static std::uint32_t RunWait(const std::wstring& program, const std::wstring& argument);

    // Waits that long on the calling thread: the plug-in's one way of
    // pausing, so that a test can count its pauses instead of waiting.
    static void Sleep(std::chrono::milliseconds duration);
};

} // namespace Nimbex::Utilities
