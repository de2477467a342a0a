#pragma once

#include <string>

namespace Nimbex::Utilities {

class File {
public:
    // True while another process holds an exclusive lock on the file; false
    // for a free file and for a path that does not exist.
    static bool IsLocked(const std::wstring& path);
};

} // namespace Nimbex::Utilities
