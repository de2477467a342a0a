#pragma once

#include <string>

namespace Nimbex::Utilities {

class Path {
public:
    // The extension of the last component with its dot, case kept ("" when
    // none, and for names whose only dot leads, such as ".profile"); a pure
    // text operation, so it works on paths that no longer exist.
    static std::wstring GetExtension(const std::wstring& path);
    // The second path joined to the first with one separator; a second path
    // that is absolute is returned as it is.
    static std::wstring Combine(const std::wstring& first, const std::wstring& second);
    // The last component; trailing separators are ignored ("/a/b/" gives "b").
    static std::wstring GetFileName(const std::wstring& path);
    // Everything before the last component, without a trailing separator.
    static std::wstring GetParent(const std::wstring& path);
};

} // namespace Nimbex::Utilities
