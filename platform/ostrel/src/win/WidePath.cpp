/*
 * Turns paths into the "\\?\" form and measures the root of a path already in that form.
 */
#include "WidePath.h"

#include <vector>
#include <windows.h>

#include "SystemError.h"

namespace Nimbex::Utilities {
namespace {

constexpr wchar_t Prefix[] = L"\\\\?\\";
constexpr wchar_t UncPrefix[] = L"\\\\?\\UNC\\";

bool StartsWith(const std::wstring& text, const wchar_t* start)
{
    return text.rfind(start, 0) == 0;
}

} // namespace

std::wstring LongPath(const std::wstring& path)
{
    // A NUL would end the text early at c_str() and name a different path.
    if (path.empty() || path.find(L'\0') != std::wstring::npos || !IsValidWide(path)) {
        return {};
    }
    if (StartsWith(path, Prefix)) {
        return path;
    }
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return {};
        }
        // On success the length leaves out the terminator; for a short buffer it includes it. A
        // 300-character path first gives 301, then 300 with the buffer of 302.
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length + 1);
    }
    const std::wstring absolute(full.begin(), full.end());
    // Must come before the share test, which "\\.\" would also match.
    if (StartsWith(absolute, L"\\\\.\\")) {
        return {}; // a device, not a file
    }
    if (StartsWith(absolute, L"\\\\")) {
        return UncPrefix + absolute.substr(2);
    }
    return Prefix + absolute;
}

std::size_t LongPathRootLength(const std::wstring& longPath)
{
    if (StartsWith(longPath, UncPrefix)) {
        // \\?\UNC\server\share\ : the server and the share belong to the root.
        const std::size_t server = longPath.find(L'\\', 8);
        if (server == std::wstring::npos) {
            return 0;
        }
        const std::size_t share = longPath.find(L'\\', server + 1);
        return share == std::wstring::npos ? longPath.size() : share + 1;
    }
    if (StartsWith(longPath, Prefix) && longPath.size() >= 6 && longPath[5] == L':') {
        // "\\?\C:\x" gives 7, "\\?\C:" gives 6.
        return longPath.size() >= 7 && longPath[6] == L'\\' ? 7 : 6;
    }
    return 0;
}

} // namespace Nimbex::Utilities
