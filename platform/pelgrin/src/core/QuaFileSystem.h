#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#ifdef _WIN32
// Windows has no POSIX owners: an item's owner and group members are kept
// as the numbers read and the file layer never sets them.
using uid_t = unsigned int;
using gid_t = unsigned int;
#endif

// The narrow wrapper over the POSIX calls that the quarantine store makes
// (win/QuaFileSystem.cpp: the same over the Win32 calls, descriptors being
// the C runtime's over Win32 handles).
// Failures throw std::runtime_error with the call, the path and the system's
// reason, unless a function says that it answers instead.
namespace Nimbex::Utilities::QuaFileSystem {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    int Release();
    // Closes and throws when the close reports an error (a lost write).
    void Close(const std::string& what);

private:
    int fd = -1;
};

// Closes the descriptor; answers 0 or the errno.
int CloseFd(int fd);

[[noreturn]] void ThrowErrno(const std::string& call, const std::string& path, int error);

// Opens a folder for *at calls (follows a symbolic link in the folder's own path).
UniqueFd OpenFolder(const std::string& path);
// Opens dirFd/name for reading: no symbolic link, no blocking on a FIFO.
// Answers an invalid fd and sets error instead of throwing.
UniqueFd OpenReadAt(int dirFd, const std::string& name, int& error);
// The same for the store's own reads of its items: the access time is left
// as it is where the file's owner allows it (O_NOATIME), so that listing a
// fresh item writes nothing to its inode; elsewhere as OpenReadAt.
UniqueFd OpenItemAt(int dirFd, const std::string& name, int& error);
// Creates dirFd/name exclusively for writing with the mode. The file is
// locked (flock) while the descriptor stays open, which marks it as being
// written for RemoveStaleTemporary.
UniqueFd CreateExclusiveAt(int dirFd, const std::string& name, mode_t mode, const std::string& shownPath);

// Calls visit with the name and the d_type of each entry of the folder
// ("." and ".." left out).
void ForEachEntry(int dirFd, const std::string& shownPath,
                  const std::function<void(const std::string& name, unsigned char type)>& visit);

// A temporary file untouched for this long, and not locked, is no longer
// being written: its writer has died.
inline constexpr long StaleAfterSeconds = 10 * 60;

// Removes dirFd/name when it is a leftover temporary file: a regular file
// with a single name, not modified for StaleAfterSeconds, not locked, and
// accepted by mayRemove (when given). Anything else is left alone. Answers
// true when it removed the file. Never throws.
bool RemoveStaleTemporary(int dirFd, const std::string& name,
                          const std::function<bool(const struct stat&)>& mayRemove = {});

struct stat Stat(int fd, const std::string& path);
// Answers false (with error) instead of throwing; never follows a link.
bool StatAt(int dirFd, const std::string& name, struct stat& st, int& error);

// Reads up to size bytes at offset; fewer only at the end of the file.
std::size_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, const std::string& path);
// The same without the message: -1 with error set when the system refuses.
std::ptrdiff_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, int& error);
void WriteFull(int fd, const void* data, std::size_t size, const std::string& path);
void Sync(int fd, const std::string& path);

// Renames without ever replacing an existing target (atomic; where the file
// system lacks the flag, a hard link and unlink of the source do the same).
void RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                     const std::string& shownPath);
// Swaps two existing names atomically; answers false when the file system
// cannot swap (the caller then decides).
bool RenameExchange(int dirFd, const std::string& a, const std::string& b, int& error);
// Answers 0 or the errno.
int UnlinkAt(int dirFd, const std::string& name);

// The primary group of the user's account; false when the user database has
// no entry for it or cannot be read. Never throws.
bool PrimaryGroup(uid_t user, gid_t& group);

// The d_type values that ForEachEntry reports (the same numbers on every system).
inline constexpr unsigned char EntryUnknown = 0;
inline constexpr unsigned char EntryFolder = 4;
inline constexpr unsigned char EntryRegular = 8;
inline constexpr unsigned char EntryLink = 10;

// No POSIX owner: what items written on Windows record as their owner and
// group (the largest number the format allows, no usual account's), and
// what SetOwner leaves as it is.
inline constexpr std::uint32_t NoOwner = 0xFFFFFFFE;
// The process's effective user and group (NoOwner on Windows).
std::uint32_t EffectiveUser();
std::uint32_t EffectiveGroup();
// True when the process may give files to other users (root); never on Windows.
bool MayGiveAway();
// The owner and the group of the open file (NoOwner on Windows).
std::uint32_t OwnerOf(int fd);
std::uint32_t GroupOf(int fd);
// Gives the open file the owner and group (NoOwner: leaves that one as it
// is); answers 0 or the errno (ENOSYS on Windows).
int SetOwner(int fd, std::uint32_t user, std::uint32_t group);
// Sets the mode's permission bits; answers 0 or the errno. Windows has no
// modes: the file keeps the access list that its folder passed on.
int SetMode(int fd, mode_t mode);
// Hints that the file's data may go to disk now (a later Sync makes sure).
void StartWriteBack(int fd);
// Renames dirFd/from onto dirFd/to, replacing it; answers 0 or the errno.
int ReplaceAt(int dirFd, const std::string& from, const std::string& to);

// OpenReadAt for an absolute path.
UniqueFd OpenReadPath(const std::string& path, int& error);
// Opens a folder for *at calls as OpenFolder does, but answers an invalid fd
// and sets error instead of throwing.
UniqueFd TryOpenFolder(const std::string& path, int& error);
// Opens the folder (absolute, plain) for *at calls one component at a time
// from the root, following no symbolic link, so that a folder swapped for a
// link meanwhile leads nowhere else; throws "cannot quarantine" errors that
// name shownPath (on Windows from the folder's drive or share, refusing
// reparse points).
UniqueFd OpenFolderWithoutLinks(const std::string& folder, const std::string& shownPath);
// The file at the path without following a final link (lstat); false with error.
bool StatPath(const std::string& path, struct stat& st, int& error);
// Removes the file at the path; answers 0 or the errno.
int UnlinkPath(const std::string& path);
// The folder's path with every link resolved; throws as ThrowErrno.
std::string ResolvedFolder(const std::string& folder, const std::string& shownPath);
// The root folder, the start of OpenFolderAt's walks: root is a
// QuaPaths::Split's root ("/"; on Windows a drive "C:\" or a share
// "\\server\share\").
UniqueFd OpenRoot(const std::string& root);
// Opens the existing folder dirFd/name for further *At calls, never through
// a link (a reparse point on Windows), creating nothing; an invalid fd and
// error (ELOOP or ENOTDIR for a link or a file) when it cannot.
UniqueFd OpenExistingFolderAt(int dirFd, const std::string& name, int& error);
// True when this process may create files in the open folder; else false
// with error (root may create anywhere).
bool MayCreateIn(int dirFd, int& error);
// Opens the folder dirFd/name, never through a link, readable or only for
// further *At calls, and makes it first (owner-only, then opened readable)
// when it is missing, setting created. A folder that cannot be made throws
// as ThrowErrno with shownPath; one that cannot be opened answers an invalid
// fd and sets error (ELOOP or ENOTDIR for a link or a file).
UniqueFd OpenFolderAt(int dirFd, const std::string& name, bool readable, const std::string& shownPath, bool& created,
                      int& error);

// The pieces joined (a plain loop: some compilers warn falsely on chains of +).
std::string Concat(std::initializer_list<std::string_view> pieces);

// True when the text is not empty and all lower-case hex digits, as
// QuaFileCrypto::Hex writes them.
bool IsLowerHex(std::string_view text);

} // namespace Nimbex::Utilities::QuaFileSystem
