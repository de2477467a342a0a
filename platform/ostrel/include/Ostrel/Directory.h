#pragma once

#include <string>

namespace Nimbex::Utilities {

class Directory {
public:
    // True when the path is an existing folder.
    bool Exists(const std::wstring& path) const;
    // Creates the folder and its missing parents (mode 0700 for new ones;
    // on Windows a protected access list that admits the maker, the system
    // and the administrators alone); true when the folder exists afterwards.
    bool Create(const std::wstring& path) const;
};

} // namespace Nimbex::Utilities
