#pragma once

#include <string>

namespace Nimbex::Utilities {

class File {
public:
    // True while another process holds an exclusive lock on the file; false
    // for a free file and for a path that does not exist. Counted as locked:
    // an exclusive flock lock or an fcntl write lock (per process or per
    // open file description) on any byte, held through another open file
    // description. Shared locks do not count; a symbolic link, or a file
    // that cannot be opened for reading, is not locked. Never blocks.
    // On Windows: a handle whose share mode leaves out reading, or an
    // exclusive LockFileEx lock on any byte, held through another handle;
    // shared locks do not count, nor does a reparse point.
    static bool IsLocked(const std::wstring& path);
};

} // namespace Nimbex::Utilities
