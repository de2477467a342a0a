// What Path does alike on every system, on top of each system's GetFileName.

#include "Ostrel/Path.h"

namespace Nimbex::Utilities {

// A name whose only dot is its first character (".bashrc") has no
// extension; "a." has the extension ".".
std::wstring Path::GetExtension(const std::wstring& path)
{
    const std::wstring name = GetFileName(path);
    const auto dot = name.rfind(L'.');
    if (dot == std::wstring::npos || dot == 0 || name == L"..") {
        return {};
    }
    return name.substr(dot);
}

} // namespace Nimbex::Utilities
