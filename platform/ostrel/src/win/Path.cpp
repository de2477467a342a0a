#include "Ostrel/Path.h"

#include <string_view>

// Windows paths: "\" and "/" both separate components; a path may start
// with a drive ("C:\"), a share ("\\server\share\"), the long-path prefix
// ("\\?\C:\", "\\?\UNC\server\share\") or a separator (the current drive's
// root). Such a start is the path's root, which no operation takes apart.
namespace Nimbex::Utilities {
namespace {

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool IsDriveLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The end of the component that starts at `from`, separator included when
// there is one.
std::size_t PastComponent(std::wstring_view path, std::size_t from)
{
    while (from < path.size() && !IsSeparator(path[from])) {
        ++from;
    }
    return from < path.size() ? from + 1 : from;
}

std::size_t DriveRoot(std::wstring_view path, std::size_t at)
{
    if (path.size() >= at + 2 && IsDriveLetter(path[at]) && path[at + 1] == L':') {
        return path.size() >= at + 3 && IsSeparator(path[at + 2]) ? at + 3 : at + 2;
    }
    return 0;
}

std::size_t RootLength(std::wstring_view path)
{
    if (path.substr(0, 8) == L"\\\\?\\UNC\\") {
        return PastComponent(path, PastComponent(path, 8));
    }
    if (path.substr(0, 4) == L"\\\\?\\") {
        const std::size_t drive = DriveRoot(path, 4);
        return drive != 0 ? drive : 4;
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        return PastComponent(path, PastComponent(path, 2));
    }
    if (const std::size_t drive = DriveRoot(path, 0); drive != 0) {
        return drive;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// The path without trailing separators; the root keeps its own.
std::wstring_view TrimTrailing(std::wstring_view path)
{
    const std::size_t root = RootLength(path);
    while (path.size() > root && IsSeparator(path.back())) {
        path.remove_suffix(1);
    }
    return path;
}

std::size_t LastSeparator(std::wstring_view path)
{
    return path.find_last_of(L"\\/");
}

} // namespace

// Trailing separators are ignored: "C:\a\b\" has the file name "b". A root
// has no file name.
std::wstring Path::GetFileName(const std::wstring& path)
{
    const std::wstring_view trimmed = TrimTrailing(path);
    const std::size_t root = RootLength(trimmed);
    if (trimmed.size() <= root) {
        return {};
    }
    const auto separator = LastSeparator(trimmed);
    const std::size_t start = separator == std::wstring_view::npos || separator < root ? root : separator + 1;
    return std::wstring(trimmed.substr(start));
}

// "C:\a" has the parent "C:\", "a" has none (""), a root has none.
std::wstring Path::GetParent(const std::wstring& path)
{
    const std::wstring_view trimmed = TrimTrailing(path);
    const std::size_t root = RootLength(trimmed);
    if (trimmed.size() <= root) {
        return {};
    }
    const auto separator = LastSeparator(trimmed);
    if (separator == std::wstring_view::npos || separator < root) {
        return std::wstring(trimmed.substr(0, root));
    }
    return std::wstring(TrimTrailing(trimmed.substr(0, std::max(separator, root))));
}

// The separator added is the one the paths use: "/" when the first path is
// written with "/" alone (or has none, and the second is), "\" otherwise.
// A second path with a root of its own (a drive, a share, a leading
// separator) is returned as it is.
std::wstring Path::Combine(const std::wstring& first, const std::wstring& second)
{
    if (first.empty() || RootLength(second) > 0) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    const auto onlySlashes = [](const std::wstring& path) {
        return path.find(L'/') != std::wstring::npos && path.find(L'\\') == std::wstring::npos;
    };
    const bool firstHasNone = first.find_first_of(L"\\/") == std::wstring::npos;
    const wchar_t separator = onlySlashes(first) || (firstHasNone && onlySlashes(second)) ? L'/' : L'\\';
    std::wstring joined(TrimTrailing(first));
    const bool driveOnly = joined.size() == 2 && joined[1] == L':';
    if (!IsSeparator(joined.back()) && !driveOnly) {
        joined.push_back(separator);
    }
    return joined + second;
}

} // namespace Nimbex::Utilities
