/*
 * Wraps the file calls of the quarantine store so that failures either throw through ThrowErrno or
 * come back as an errno for the caller to judge. Most work starts from an open folder descriptor,
 * and names are then looked up relative to it, so a folder renamed or replaced meanwhile does not
 * redirect the later steps. New files are created exclusively and locked, and RemoveStaleTemporary
 * relies on that lock together with the file's age to tell a live writer from a dead one. Because
 * errno is overwritten by later calls, it is saved before any cleanup.
 */
#include "QuaFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef RENAME_NOREPLACE
// The kernel's own flag values, for C library headers that lack them. Renameat2 hands them
// straight to the kernel, so they must not be changed.
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

#include "Ostrel/Accounts.h"

namespace Nimbex::Utilities::QuaFileSystem {

namespace {

int Renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    // Called through syscall() so that an older C library needs no wrapper.
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

} // namespace

// EINTR therefore counts as success, and nobody may close the number again: another thread may
// already have been given it for a different file.
int CloseFd(int fd)
{
    // An interrupted close has closed the descriptor all the same.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// The error is a parameter, not read from errno here, because callers may clean up first and
// building the message may itself change errno.
void ThrowErrno(const std::string& call, const std::string& path, int error)
{
    throw std::runtime_error(call + " \"" + path + "\": " + std::strerror(error));
}

UniqueFd OpenFolder(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("cannot open folder", path, errno);
    }
    return UniqueFd(fd);
}

// Reading a regular file: no link followed, no wait on a FIFO, no terminal taken.
constexpr int ReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A successful open does not prove a regular file: with O_NONBLOCK a FIFO opens too. Callers that
// need one check the type afterwards, as ReadRecordWith does with fstat.
UniqueFd OpenReadAt(int dirFd, const std::string& name, int& error)
{
    int fd = ::openat(dirFd, name.c_str(), ReadFlags);
    error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

UniqueFd OpenItemAt(int dirFd, const std::string& name, int& error)
{
    int fd = ::openat(dirFd, name.c_str(), ReadFlags | O_NOATIME);
    // Only the owner (or a process with CAP_FOWNER) may ask for O_NOATIME.
    if (fd < 0 && errno == EPERM) {
        fd = ::openat(dirFd, name.c_str(), ReadFlags);
    }
    error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

// O_EXCL makes the call fail on a name that is already taken, even by a dangling link, so the file
// is new and no one else's content is touched.
UniqueFd CreateExclusiveAt(int dirFd, const std::string& name, mode_t mode, const std::string& shownPath)
{
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        ThrowErrno("cannot create", shownPath, errno);
    }
    // Owned before anything below can throw, so that the descriptor is closed on that path too.
    UniqueFd owned(fd);
    // The process's umask must not change the mode we chose.
    if (::fchmod(fd, mode) != 0) {
        // Saved first, since unlinkat may overwrite errno and the message would then give the
        // wrong reason.
        int error = errno;
        ::unlinkat(dirFd, name.c_str(), 0);
        ThrowErrno("cannot set the mode of", shownPath, error);
    }
    // Nobody else can hold a lock on a file that did not exist a moment ago.
    // Where the file system has no locks the file's age alone protects it.
    ::flock(fd, LOCK_EX | LOCK_NB);
    return owned;
}

// Opening "." gives the copy a read position of its own. A dup() would share the position with
// dirFd, and a second listing could start where the first one ended. The type may be EntryUnknown
// on file systems that do not report it, so visit must be ready for that.
void ForEachEntry(int dirFd, const std::string& shownPath,
                  const std::function<void(const std::string& name, unsigned char type)>& visit)
{
    // fdopendir takes over its descriptor: list through a copy.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        ThrowErrno("cannot list", shownPath, errno);
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int error = errno;
        ::close(copy);
        ThrowErrno("cannot list", shownPath, error);
    }
    // From here closedir closes the stream and the copy together, also when visit throws.
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
        // Copied because the next readdir may overwrite the entry.
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            visit(name, entry->d_type);
        }
    }
}

// Works in a fixed order: look at the name, open it, prove that the open file is the one looked
// at, lock it, look at the name again, then unlink. Device and inode number together identify a
// file, so a name that has come to mean another file ends the attempt.
bool RemoveStaleTemporary(int dirFd, const std::string& name, const std::function<bool(const struct stat&)>& mayRemove)
{
    struct stat before {};
    int error = 0;
    if (!StatAt(dirFd, name, before, error) || !S_ISREG(before.st_mode) || before.st_nlink != 1) {
        return false;
    }
    // A writer changes its file all the time; an old one that is unlocked too
    // has lost its writer. The age also covers the instant between a
    // writer's create and its lock.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With a limit of 600 seconds, a file modified at 1000 is kept at 1500 (1000 > 900) and goes
    // on to the next checks at 1700 (1000 is not above 1100). mayRemove is asked only about files
    // old enough.
    if (before.st_mtim.tv_sec > now.tv_sec - StaleAfterSeconds || (mayRemove && !mayRemove(before))) {
        return false;
    }
    UniqueFd fd = OpenReadAt(dirFd, name, error);
    if (!fd.Valid()) {
        return false;
    }
    struct stat opened {};
    // LOCK_NB makes a lock held by a live writer fail at once; without it the cleanup would wait
    // until the writer is done.
    if (::fstat(fd.Get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    // Still the same file under that name (writers never reuse a name).
    struct stat still {};
    if (!StatAt(dirFd, name, still, error) || still.st_dev != before.st_dev || still.st_ino != before.st_ino) {
        return false;
    }
    // fd is still open here, so the lock is held until the name is gone.
    return UnlinkAt(dirFd, name) == 0;
}

struct stat Stat(int fd, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ThrowErrno("cannot stat", path, errno);
    }
    return st;
}

bool StatAt(int dirFd, const std::string& name, struct stat& st, int& error)
{
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

// pread may return less than asked, so it is repeated until size is reached or it answers 0 at the
// end of the file: asked for 100 bytes with 60 left, it returns 60. The descriptor's own position
// does not move. A failure after some bytes still answers -1, and error is set only then.
std::ptrdiff_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, int& error)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(done);
}

std::size_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, const std::string& path)
{
    int error = 0;
    const std::ptrdiff_t done = PreadFull(fd, buffer, size, offset, error);
    if (done < 0) {
        ThrowErrno("cannot read", path, error);
    }
    return static_cast<std::size_t>(done);
}

// Writes at the descriptor's current position, unlike PreadFull. If 40000 of 65536 bytes are
// taken, the next round offers the remaining 25536 from where the first one stopped.
void WriteFull(int fd, const void* data, std::size_t size, const std::string& path)
{
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, in, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("cannot write", path, errno);
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Flushing a file does not flush its entry in the folder; a new or changed name needs a Sync of
// the folder's descriptor as well.
void Sync(int fd, const std::string& path)
{
    if (::fsync(fd) != 0) {
        ThrowErrno("cannot flush", path, errno);
    }
}

void RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                     const std::string& shownPath)
{
    if (Renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    int error = errno;
    // EINVAL means that the file system lacks the flag, ENOSYS that the kernel lacks the call.
    // Everything else is a real failure, above all EEXIST for a target that is already there, and
    // must not reach the fallback.
    if (error != EINVAL && error != ENOSYS) {
        ThrowErrno("cannot rename into", shownPath, error);
    }
    // No flag support here: a hard link fails on an existing target just as well.
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
        ThrowErrno("cannot link into", shownPath, errno);
    }
    ::unlinkat(fromDir, from.c_str(), 0);
}

bool RenameExchange(int dirFd, const std::string& a, const std::string& b, int& error)
{
    if (Renameat2(dirFd, a.c_str(), dirFd, b.c_str(), RENAME_EXCHANGE) == 0) {
        error = 0;
        return true;
    }
    error = errno;
    return false;
}

int UnlinkAt(int dirFd, const std::string& name)
{
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
}

// A user database that cannot be read is treated like a missing entry. On false, group keeps the
// value it had.
bool PrimaryGroup(uid_t user, gid_t& group)
{
    try {
        if (const auto found = Accounts::UserById(user)) {
            group = static_cast<gid_t>(found->group);
            return true;
        }
    } catch (const std::runtime_error&) {
    }
    return false;
}

// ForEachEntry passes d_type on unconverted, so the header's constants have to equal the system's.
static_assert(EntryUnknown == DT_UNKNOWN && EntryFolder == DT_DIR && EntryRegular == DT_REG && EntryLink == DT_LNK);

std::uint32_t EffectiveUser()
{
    return ::geteuid();
}

std::uint32_t EffectiveGroup()
{
    return ::getegid();
}

bool MayGiveAway()
{
    return ::geteuid() == 0;
}

// Also answers NoOwner when fstat fails; handed on to SetOwner, that value changes nothing.
std::uint32_t OwnerOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_uid : NoOwner;
}

std::uint32_t GroupOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_gid : NoOwner;
}

// fchown leaves an id alone when it is -1, which is not the same number as NoOwner, so it is
// translated. long long holds both -1 and every 32-bit id, so neither branch alters its value
// before the cast.
int SetOwner(int fd, std::uint32_t user, std::uint32_t group)
{
    return ::fchown(fd, static_cast<uid_t>(user == NoOwner ? -1 : static_cast<long long>(user)),
                    static_cast<gid_t>(group == NoOwner ? -1 : static_cast<long long>(group))) == 0
               ? 0
               : errno;
}

int SetMode(int fd, mode_t mode)
{
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

void StartWriteBack(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The rename is atomic: whoever opens the target name finds either the old file or the new one,
// never a gap.
int ReplaceAt(int dirFd, const std::string& from, const std::string& to)
{
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

// AT_FDCWD has no effect on an absolute path; a relative one would depend on the working
// directory. Only a link in the last component is refused, those before it are followed.
UniqueFd OpenReadPath(const std::string& path, int& error)
{
    return OpenReadAt(AT_FDCWD, path, error);
}

UniqueFd TryOpenFolder(const std::string& path, int& error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    error = fd.Valid() ? 0 : errno;
    return fd;
}

// O_PATH needs no read right on the folders, only the search right that a
// lookup by path needs as well.
UniqueFd OpenFolderWithoutLinks(const std::string& folder, const std::string& shownPath)
{
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid()) {
        ThrowErrno("cannot quarantine", shownPath, errno);
    }
    std::size_t start = 1;
    // For "/a/b" the rounds take "a" (start 1, end 2) and "b" (start 3, end 4), and start 5 ends
    // the loop. For "/" no round runs and the root itself is returned. A doubled slash gives an
    // empty component, which openat refuses; ".." would be followed, so the caller must pass a
    // path without it.
    while (start < folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) {
            end = folder.size();
        }
        const std::string component = folder.substr(start, end - start);
        // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself. That is why
        // the type is checked on the open descriptor below, where it can no longer change.
        UniqueFd next(::openat(current.Get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            ThrowErrno("cannot quarantine", shownPath, errno);
        }
        struct stat st = Stat(next.Get(), shownPath);
        if (S_ISLNK(st.st_mode)) {
            throw std::runtime_error("cannot quarantine \"" + shownPath + "\": " + folder.substr(0, end) +
                                     " is a symbolic link");
        }
        if (!S_ISDIR(st.st_mode)) {
            ThrowErrno("cannot quarantine", shownPath, ENOTDIR);
        }
        // Only a component found to be a real folder becomes the start of the next lookup.
        current = std::move(next);
        start = end + 1;
    }
    return current;
}

bool StatPath(const std::string& path, struct stat& st, int& error)
{
    return StatAt(AT_FDCWD, path, st, error);
}

// On a symbolic link this removes the link, not its target.
int UnlinkPath(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

std::string ResolvedFolder(const std::string& folder, const std::string& shownPath)
{
    // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
    // free. Every component must exist, otherwise it fails.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    if (!resolved) {
        ThrowErrno("cannot quarantine", shownPath, errno);
    }
    return resolved.get();
}

// An O_PATH descriptor serves as a base for *at calls and for fstat, but cannot be read or listed.
UniqueFd OpenRoot(const std::string& root)
{
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("cannot open", root, errno);
    }
    return UniqueFd(fd);
}

UniqueFd OpenExistingFolderAt(int dirFd, const std::string& name, int& error)
{
    // O_DIRECTORY makes the open itself fail on a link, so no type check is needed afterwards as
    // in OpenFolderWithoutLinks.
    const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

bool MayCreateIn(int dirFd, int& error)
{
    // Creating a file needs both write and search rights on the folder. AT_EACCESS asks for the
    // effective user, the one the later create is judged by, instead of the real one.
    const bool may = ::faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    error = may ? 0 : errno;
    return may;
}

UniqueFd OpenFolderAt(int dirFd, const std::string& name, bool readable, const std::string& shownPath, bool& created,
                      int& error)
{
    constexpr int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    created = false;
    // O_PATH passes a folder that may be searched but not read.
    int fd = ::openat(dirFd, name.c_str(), flags | (readable ? O_RDONLY : O_PATH));
    if (fd < 0 && errno == ENOENT) {
        // EEXIST means that someone else made the folder since the open above. That is no failure:
        // created stays false, and the folder is opened like any existing one, with links still
        // refused.
        created = ::mkdirat(dirFd, name.c_str(), 0700) == 0;
        if (!created && errno != EEXIST) {
            ThrowErrno("cannot create a folder for", shownPath, errno);
        }
        // Readable, not O_PATH: the caller may give a new folder away.
        fd = ::openat(dirFd, name.c_str(), flags | O_RDONLY);
    }
    // Serves both opens: a first one that failed for a reason other than ENOENT skips the block,
    // and its errno is still in place.
    error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

} // namespace Nimbex::Utilities::QuaFileSystem
