// A test program for RunWait: writes what it received as its one argument
// (UTF-16, as the C runtime's rules parse the command line) to the file that
// OSTREL_ECHO_TO names, and ends with 0, or with 64 + the number of
// arguments when it did not get exactly one. "exit=N" ends with N; "stderr="
// writes the rest as a line to standard error and ends with 5; "handle=N"
// writes through the handle N and ends with 1 when that worked, else 0.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

int main()
{
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return 63;
    }
    if (count != 2) {
        return 64 + count;
    }
    const std::wstring argument = arguments[1];
    if (argument.rfind(L"exit=", 0) == 0) {
        return static_cast<int>(std::wcstol(argument.c_str() + 5, nullptr, 10));
    }
    if (argument.rfind(L"handle=", 0) == 0) {
        // Writes through the handle value of the parent's: it reaches the
        // parent's file only if the handle was inherited.
        const auto handle =
            reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argument.c_str() + 7, nullptr, 10)));
        DWORD written = 0;
        return ::WriteFile(handle, "inherited", 9, &written, nullptr) ? 1 : 0;
    }
    if (argument.rfind(L"stderr=", 0) == 0) {
        std::fprintf(stderr, "first line\n%ls\n", argument.c_str() + 7);
        return 5;
    }
    wchar_t target[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"OSTREL_ECHO_TO", target, MAX_PATH) == 0) {
        return 62;
    }
    const HANDLE file = ::CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 61;
    }
    DWORD written = 0;
    ::WriteFile(file, argument.data(), static_cast<DWORD>(argument.size() * sizeof(wchar_t)), &written, nullptr);
    ::CloseHandle(file);
    return 0;
}
