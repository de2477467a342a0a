#include "Ostrel/Path.h"

namespace Nimbex::Utilities {
namespace {

constexpr wchar_t Separator = L'/';

// The path without trailing separators; a path made only of separators
// keeps one, so that the root stays the root.
std::wstring_view TrimTrailing(std::wstring_view path)
{
    while (path.size() > 1 && path.back() == Separator) {
        path.remove_suffix(1);
    }
    return path;
}

} // namespace

// Trailing separators are ignored: "/a/b/" has the file name "b". The root
// "/" has no file name.
std::wstring Path::GetFileName(const std::wstring& path)
{
    const std::wstring_view trimmed = TrimTrailing(path);
    if (trimmed == L"/") {
        return {};
    }
    const auto slash = trimmed.rfind(Separator);
    return std::wstring(slash == std::wstring_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// "/a" has the parent "/", "a" has none ("").
std::wstring Path::GetParent(const std::wstring& path)
{
    const std::wstring_view trimmed = TrimTrailing(path);
    const auto slash = trimmed.rfind(Separator);
    if (slash == std::wstring_view::npos || trimmed == L"/") {
        return {};
    }
    return std::wstring(TrimTrailing(trimmed.substr(0, slash == 0 ? 1 : slash)));
}

std::wstring Path::Combine(const std::wstring& first, const std::wstring& second)
{
    if (first.empty() || (!second.empty() && second.front() == Separator)) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    std::wstring joined(TrimTrailing(first));
    if (joined.back() != Separator) {
        joined.push_back(Separator);
    }
    return joined + second;
}

} // namespace Nimbex::Utilities
