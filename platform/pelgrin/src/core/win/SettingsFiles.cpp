// The settings' files on Windows (see SettingsFiles.h): wide names, a new
// file made with CREATE_NEW beside the target, FlushFileBuffers, and
// MoveFileExW onto the target. Windows has no POSIX owners or modes: a new
// file takes the access list that its folder passes on.

#include "SettingsFiles.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities::SettingsFiles {

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& name)
{
    try {
        return Text::FromUtf8(name);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("the file name " + name + " is not valid UTF-8");
    }
}

std::string Reason(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD size =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = size != 0 && text != nullptr ? std::wstring(text, size) : std::wstring();
    if (text != nullptr)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error)
                           : Text::ToUtf8(Text::FromUtf8Lossy(Text::ToUtf8(message)));
}

} // namespace

bool Look(const std::string& name, Facts& facts, int& error)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Wide(name).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = ::GetLastError();
        error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return false;
    }
    facts.owner = 0xFFFFFFFF;
    facts.group = 0xFFFFFFFF;
    facts.mode = 0600;
    error = 0;
    return true;
}

void WriteAtomically(const std::string& target, const std::string& label, const std::string& content, std::uint32_t,
                     const std::optional<std::pair<std::uint32_t, std::uint32_t>>&)
{
    const auto fail = [&](const char* what, DWORD error) {
        throw std::runtime_error(label + " " + target + ": " + what + " it: " + Reason(error));
    };
    const std::wstring wideTarget = Wide(target);
    // A temporary name beside the target that nobody else has: CREATE_NEW
    // fails on an existing one, and the next number is tried.
    std::wstring temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = wideTarget + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt) + L".tmp";
        handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100))
            fail("cannot create a temporary file for", ::GetLastError());
    }
    struct Cleanup {
        HANDLE handle;
        const std::wstring& name;
        bool committed = false;
        ~Cleanup()
        {
            if (handle != INVALID_HANDLE_VALUE)
                ::CloseHandle(handle);
            if (!committed)
                ::DeleteFileW(name.c_str());
        }
    } cleanup{handle, temporary};
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > (1U << 30) ? (1U << 30) : static_cast<DWORD>(left);
        if (!::WriteFile(handle, data, chunk, &written, nullptr))
            fail("cannot write", ::GetLastError());
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(handle))
        fail("cannot flush", ::GetLastError());
    cleanup.handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle))
        fail("cannot close", ::GetLastError());
    if (!::MoveFileExW(temporary.c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot rename the temporary file onto", ::GetLastError());
    cleanup.committed = true;
}

bool ReadSmall(const std::string& name, std::size_t limit, std::string& content,
               const std::function<void(const std::string&)>& fail)
{
    const HANDLE handle =
        ::CreateFileW(Wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        fail("cannot open it: " + Reason(error));
        throw std::runtime_error("cannot open " + name);
    }
    content.clear();
    char chunk[1024];
    DWORD count = 0;
    for (;;) {
        if (content.size() > limit)
            break;
        if (!::ReadFile(handle, chunk, sizeof chunk, &count, nullptr)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(handle);
            fail("cannot read it: " + Reason(error));
            throw std::runtime_error("cannot read " + name);
        }
        if (count == 0)
            break;
        content.append(chunk, count);
    }
    ::CloseHandle(handle);
    return true;
}

fs::path ProgramFile(std::error_code& error)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
            return {};
        }
        if (size < buffer.size()) {
            error.clear();
            return fs::path(std::wstring(buffer.data(), size));
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace Nimbex::Utilities::SettingsFiles
