#pragma once

#include <string>

namespace Nimbex::Utilities {

// The path in the form that the wide file calls take without the limit of
// 260 characters: absolute (relative paths against the current folder, "/"
// as "\", "." and ".." resolved), then with the prefix "\\?\" ("\\?\UNC\" for
// a share). A path that has the prefix already is kept. Empty for text that
// cannot name a file: empty, with a NUL, not valid UTF-16, or refused by the
// system.
std::wstring LongPath(const std::wstring& path);

// How long the root of a long path is ("\\?\C:\" or "\\?\UNC\server\share\"),
// or 0 when it has none of those forms.
std::size_t LongPathRootLength(const std::wstring& longPath);

} // namespace Nimbex::Utilities
