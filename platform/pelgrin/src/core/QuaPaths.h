#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The two kinds of absolute path an item may record as its original path,
// and which of them this system's store writes and restores to. A POSIX path
// is "/" and its components; a Windows one is a drive ("C:\") or a share
// ("\\server\share\") and its components, "\" or "/" between them.
namespace Nimbex::Utilities::QuaPaths {

enum class Kind { None, Posix, Windows };

#ifdef _WIN32
inline constexpr Kind Native = Kind::Windows;
#else
inline constexpr Kind Native = Kind::Posix;
#endif

struct Split {
    Kind kind = Kind::None;
    std::string root;               // "/", "C:\" or "\\server\share\" (always "\" there)
    std::vector<std::string> parts; // the components after the root, the file's name last
};

// Splits a plain absolute path of either kind: no NUL, no empty, "." or ".."
// component, a file name at the end; a Windows component also holds none of
// <>:"|?* or control characters, does not end in "." or " " (which Windows
// drops) and is no device name (CON, NUL, COM1...). kind None for anything else.
Split SplitPath(std::string_view path);

// The path in its one recorded form (Windows: "\" between the components).
std::string Join(const Split& split);

// True when the path starts as an absolute path of this system does, plain
// or not ("/", "C:\" or "\\" here, either separator on Windows).
bool StartsAbsolute(std::string_view path);

// The separator this system's store puts between a folder and a name.
inline constexpr char Separator = Native == Kind::Windows ? '\\' : '/';
inline constexpr wchar_t WideSeparator = Native == Kind::Windows ? L'\\' : L'/';

// True for a separator of this system's paths ("/", and "\" on Windows).
bool IsSeparator(char c);
bool IsSeparator(wchar_t c);
// The position of the last separator of this system in path, or npos.
std::size_t LastSeparator(std::string_view path);
std::size_t LastSeparator(std::wstring_view path);
bool StartsAbsolute(std::wstring_view path);
// True when the folder path is a root ("/", "C:\"), which keeps its
// separator at the end.
bool IsRoot(std::wstring_view folder);

} // namespace Nimbex::Utilities::QuaPaths
