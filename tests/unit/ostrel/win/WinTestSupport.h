#pragma once

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace OstrelWinTest {

// True under Wine, which stands for Windows in these tests but has no UAC
// and gives every process an administrator's token.
inline bool RunsUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Writes the bytes into a new file (or over an old one); throws when it cannot.
inline void WriteFile(const std::wstring& path, const std::string& content)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot write a test file");
    }
    DWORD written = 0;
    const BOOL done = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!done || written != content.size()) {
        throw std::runtime_error("cannot write a test file");
    }
}

// Removes the tree below and including the path (which has the prefix
// "\\?\" or is short enough without it).
inline void RemoveTree(const std::wstring& path)
{
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = path + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                RemoveTree(child);
            } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                ::RemoveDirectoryW(child.c_str());
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes. Its name is the absolute Windows path.
class TempFolder {
public:
    TempFolder()
    {
        static std::atomic<unsigned> count{0};
        wchar_t base[MAX_PATH + 1] = {};
        if (::GetTempPathW(MAX_PATH + 1, base) == 0) {
            throw std::runtime_error("no temporary folder");
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            path = std::wstring(base) + L"ostrel-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                   std::to_wstring(count++);
            if (::CreateDirectoryW(path.c_str(), nullptr)) {
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    ~TempFolder() { RemoveTree(L"\\\\?\\" + path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }
    std::wstring Write(const std::wstring& name, const std::string& content) const
    {
        const std::wstring file = *this / name;
        WriteFile(file, content);
        return file;
    }

    std::wstring path;
};

} // namespace OstrelWinTest
