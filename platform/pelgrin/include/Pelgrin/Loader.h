#pragma once

#include <string>

namespace Nimbex::Utilities {

// Checks a program file before it is run.
class Loader {
public:
    // True only for a regular file (not a symbolic link) that is executable,
    // owned by root or by the effective user, not writable by group or
    // others, in a folder that others cannot write.
    bool CheckFile(const std::wstring& path) const;
};

} // namespace Nimbex::Utilities
