#include "Pelgrin/Loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {

namespace {

bool TrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

} // namespace

bool Loader::CheckFile(const std::wstring& path) const
{
    std::string bytes;
    try {
        bytes = Text::ToUtf8(path);
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (bytes.empty() || bytes.find('\0') != std::string::npos) {
        return false;
    }
    struct stat file {};
    if (::lstat(bytes.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    if ((file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || !TrustedOwner(file.st_uid) ||
        (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    if (::faccessat(AT_FDCWD, bytes.c_str(), X_OK, AT_EACCESS) != 0) {
        return false;
    }
    // Whoever can write the folder can swap the file: the folder must be
    // trusted too. A group-writable folder passes only when its group is
    // root's or our own.
    auto slash = bytes.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : bytes.substr(0, slash));
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !TrustedOwner(dir.st_uid) ||
        (dir.st_mode & S_IWOTH) != 0) {
        return false;
    }
    if ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0 && dir.st_gid != ::getegid()) {
        return false;
    }
    return true;
}

} // namespace Nimbex::Utilities
