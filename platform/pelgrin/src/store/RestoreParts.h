#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "QuaFileFormat.h"
#include "QuaPaths.h"

// What the restore and its check share.
namespace Nimbex::Utilities::Restore::Parts {

// The root and the components of an absolute path of this system; throws
// for a relative path, one of the other system (a Windows path on Linux, a
// POSIX one on Windows), an empty, "." or ".." component or a path without
// a file name, in the restore's words.
QuaPaths::Split SplitAbsolute(const std::string& path);

// True when dirFd/leaf (st from lstat) is a regular file of the item's size
// and SHA-256, of the owner a restore gives it: the item was restored
// already (by a run that stopped before the item left the quarantine).
// Flushes it and the folder (unless only looking: sync false), since the
// caller may now remove the item.
bool HoldsTheContent(int dirFd, const std::string& leaf, const struct stat& st, const QuaFileFormat::Record& record,
                     bool sync = true);

// The text QuaFileSystem::ThrowErrno would throw.
std::string ErrnoText(const std::string& call, const std::string& path, int error);

} // namespace Nimbex::Utilities::Restore::Parts
