#include "QuaPaths.h"

#include <array>

namespace Nimbex::Utilities::QuaPaths {

namespace {

bool AnySeparator(char c)
{
    return c == '/' || c == '\\';
}

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The names Windows opens as devices in any folder, with any extension.
bool IsDeviceName(std::string_view part)
{
    const std::string_view stem = part.substr(0, part.find('.'));
    std::string upper;
    for (const char c : stem) {
        upper.push_back(Upper(c));
    }
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (const auto name : plain) {
        if (upper == name) {
            return true;
        }
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool IsWindowsPart(std::string_view part)
{
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ') {
        return false;
    }
    for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view(R"(<>:"|?*/\)").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return !IsDeviceName(part);
}

// The components of text split at any of the separators; false for an
// empty or refused one.
template <class Accept>
bool SplitParts(std::string_view text, bool windows, std::vector<std::string>& parts, Accept accept)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && !(text[end] == '/' || (windows && text[end] == '\\'))) {
            ++end;
        }
        const std::string_view part = text.substr(start, end - start);
        if (!accept(part)) {
            return false;
        }
        parts.emplace_back(part);
        if (end == text.size()) {
            return true;
        }
        start = end + 1;
    }
}

Split SplitWindows(std::string_view path)
{
    Split split;
    std::string_view rest;
    if (path.size() >= 3 && Upper(path[0]) >= 'A' && Upper(path[0]) <= 'Z' && path[1] == ':' && AnySeparator(path[2])) {
        split.root = std::string(path.substr(0, 2)) + "\\";
        rest = path.substr(3);
    } else if (path.size() >= 2 && AnySeparator(path[0]) && AnySeparator(path[1])) {
        // \\server\share\...: the share is part of the root.
        std::vector<std::string> share;
        std::string_view tail = path.substr(2);
        for (int i = 0; i < 2; ++i) {
            std::size_t end = 0;
            while (end < tail.size() && !AnySeparator(tail[end])) {
                ++end;
            }
            if (!IsWindowsPart(tail.substr(0, end)) || end == tail.size()) {
                return {};
            }
            share.emplace_back(tail.substr(0, end));
            tail = tail.substr(end + 1);
        }
        split.root = "\\\\" + share[0] + "\\" + share[1] + "\\";
        rest = tail;
    } else {
        return {};
    }
    if (!SplitParts(rest, true, split.parts, IsWindowsPart)) {
        return {};
    }
    split.kind = Kind::Windows;
    return split;
}

Split SplitPosix(std::string_view path)
{
    Split split;
    split.root = "/";
    const auto accept = [](std::string_view part) { return !part.empty() && part != "." && part != ".."; };
    if (!SplitParts(path.substr(1), false, split.parts, accept)) {
        return {};
    }
    split.kind = Kind::Posix;
    return split;
}

} // namespace

Split SplitPath(std::string_view path)
{
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return {};
    }
    // "//x/y" is no plain POSIX path (an empty component) but a Windows share.
    if (path[0] == '/' && !(path.size() > 1 && path[1] == '/')) {
        return SplitPosix(path);
    }
    return SplitWindows(path);
}

std::string Join(const Split& split)
{
    std::string path = split.root;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        if (i > 0) {
            path += split.kind == Kind::Windows ? '\\' : '/';
        }
        path += split.parts[i];
    }
    return path;
}

bool IsSeparator(char c)
{
    return c == '/' || (Native == Kind::Windows && c == '\\');
}

bool IsSeparator(wchar_t c)
{
    return c == L'/' || (Native == Kind::Windows && c == L'\\');
}

namespace {

template <class Char> bool StartsAbsoluteIn(std::basic_string_view<Char> path)
{
    const auto separator = [](Char c) { return c == Char('/') || c == Char('\\'); };
    if (Native == Kind::Posix) {
        return !path.empty() && path[0] == Char('/');
    }
    const auto letter = [](Char c) { return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z')); };
    return (path.size() >= 3 && letter(path[0]) && path[1] == Char(':') && separator(path[2])) ||
           (path.size() >= 2 && separator(path[0]) && separator(path[1]));
}

template <class Char> std::size_t LastSeparatorIn(std::basic_string_view<Char> path)
{
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            return i - 1;
        }
    }
    return std::basic_string_view<Char>::npos;
}

} // namespace

bool StartsAbsolute(std::string_view path)
{
    return StartsAbsoluteIn(path);
}

bool StartsAbsolute(std::wstring_view path)
{
    return StartsAbsoluteIn(path);
}

std::size_t LastSeparator(std::string_view path)
{
    return LastSeparatorIn(path);
}

std::size_t LastSeparator(std::wstring_view path)
{
    return LastSeparatorIn(path);
}

bool IsRoot(std::wstring_view folder)
{
    if (Native == Kind::Posix) {
        return folder == L"/";
    }
    return folder.size() == 3 && folder[1] == L':' && IsSeparator(folder[2]);
}

} // namespace Nimbex::Utilities::QuaPaths
