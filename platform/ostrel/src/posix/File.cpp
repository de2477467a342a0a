#include "Ostrel/File.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// True when an exclusive flock lock is held on the file by another open file
// description: a shared lock cannot be had without waiting. The shared lock,
// if granted, is released at once.
bool HasExclusiveFlock(int fd)
{
    int result = 0;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(fd, LOCK_UN);
    return false;
}

// True when a write lock made with fcntl (a process-associated lock or an
// open-file-description lock) covers any byte of the file.
bool HasWriteRecordLock(int fd)
{
    struct flock query {};
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    query.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) {
        return false;
    }
    return query.l_type != F_UNLCK;
}

} // namespace

// What counts as locked: an exclusive flock lock, or an fcntl write lock on
// any part of the file, held through another open file description. Shared
// (read) locks do not count. A path that is missing, a symbolic link, or a
// file that this process may not open is not locked. Never waits: the file
// is opened non-blocking and both tests are non-blocking queries.
bool File::IsLocked(const std::wstring& path)
{
    std::string systemPath;
    try {
        systemPath = Text::ToUtf8(path);
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (systemPath.empty()) {
        return false;
    }
    const FileDescriptor file(::open(systemPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0) {
        return false;
    }
    return HasExclusiveFlock(file.Get()) || HasWriteRecordLock(file.Get());
}

} // namespace Nimbex::Utilities
