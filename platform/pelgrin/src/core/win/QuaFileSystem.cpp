// The store's file layer over the Win32 calls. A descriptor is the C
// runtime's descriptor over a Win32 handle (_open_osfhandle), a folder's
// descriptor one over the folder's handle; a name "at" a folder is resolved
// against the folder's final path (in its long-path form), so that the
// folder's renaming does not redirect the store. Nothing follows a reparse
// point: a name that is one is refused as POSIX refuses a symbolic link.

#include "QuaFileSystem.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "QuaPaths.h"

namespace Nimbex::Utilities::QuaFileSystem {

namespace {

int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    default:
        return EIO;
    }
}

int LastErrno()
{
    return ErrnoOf(::GetLastError());
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(size));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                                 size) == size;
}

std::string Narrow(const wchar_t* wide)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The full path of name in the folder of dirFd; false (with error) when
// the folder's path is unknown or the name is not a plain UTF-8 leaf.
bool PathAt(int dirFd, const std::string& name, std::wstring& path, int& error)
{
    std::wstring leaf;
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos ||
        !Widen(name, leaf)) {
        error = ENOENT;
        return false;
    }
    const HANDLE folder = HandleOf(dirFd);
    if (folder == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return false;
    }
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD size = ::GetFinalPathNameByHandleW(folder, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) {
            error = LastErrno();
            return false;
        }
        if (size < buffer.size())
            break;
        buffer.resize(size + 1);
    }
    path.assign(buffer.data());
    if (!path.empty() && path.back() != L'\\')
        path.push_back(L'\\');
    path += leaf;
    error = 0;
    return true;
}

// The handle as a C runtime descriptor; the handle is closed when that fails.
int DescriptorOf(HANDLE handle, int flags, int& error)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        error = EMFILE;
        ::CloseHandle(handle);
        return -1;
    }
    error = 0;
    return fd;
}

// Opens path for reading without following a reparse point; only a file of
// the disk passes (no folder, device or pipe). extra is more access to ask
// for, left out when refused.
int OpenRead(const std::wstring& path, DWORD extra, int& error)
{
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | extra, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && extra != 0 && ::GetLastError() == ERROR_ACCESS_DENIED)
        handle = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) || ::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        error = EACCES;
        return -1;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(handle);
        error = ELOOP;
        return -1;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(handle);
        error = EISDIR;
        return -1;
    }
    return DescriptorOf(handle, _O_RDONLY | _O_BINARY, error);
}

std::int64_t UnixSeconds(const FILETIME& time)
{
    // FILETIME counts 100 ns steps since 1601-01-01.
    const std::uint64_t steps = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(steps / 10000000ULL) - 11644473600LL;
}

// The POSIX record of a file from its Win32 information. A reparse point is
// neither a regular file nor a folder; the mode gives the owner's rights as
// the read-only attribute allows them.
struct stat StatOf(DWORD attributes, std::uint64_t size, const FILETIME& written, const FILETIME& accessed,
                   std::uint64_t index, DWORD volume, DWORD links)
{
    struct stat st {};
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        st.st_mode = static_cast<unsigned short>((folder ? _S_IFDIR : _S_IFREG) | _S_IREAD |
                                                 ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0 : _S_IWRITE));
    }
    st.st_size = static_cast<decltype(st.st_size)>(size);
    st.st_mtime = static_cast<decltype(st.st_mtime)>(UnixSeconds(written));
    st.st_atime = static_cast<decltype(st.st_atime)>(UnixSeconds(accessed));
    st.st_ctime = st.st_mtime;
    // The CRT's inode is 16 bits wide: the file index is folded into it and
    // the volume's serial number is the device.
    st.st_ino = static_cast<decltype(st.st_ino)>(index ^ (index >> 16) ^ (index >> 32) ^ (index >> 48));
    st.st_dev = static_cast<decltype(st.st_dev)>(volume);
    st.st_nlink = static_cast<decltype(st.st_nlink)>(links);
    return st;
}

bool StatHandle(HANDLE handle, struct stat& st)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return false;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st = StatOf(info.dwFileAttributes, size, info.ftLastWriteTime, info.ftLastAccessTime, index,
                info.dwVolumeSerialNumber, info.nNumberOfLinks);
    return true;
}

} // namespace

int CloseFd(int fd)
{
    return ::_close(fd) == 0 ? 0 : errno;
}

void ThrowErrno(const std::string& call, const std::string& path, int error)
{
    throw std::runtime_error(call + " \"" + path + "\": " + std::strerror(error));
}

UniqueFd OpenFolder(const std::string& path)
{
    std::wstring wide;
    if (!Widen(path, wide)) {
        ThrowErrno("cannot open folder", path, ENOENT);
    }
    const HANDLE handle = ::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ThrowErrno("cannot open folder", path, LastErrno());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(handle);
        ThrowErrno("cannot open folder", path, ENOTDIR);
    }
    int error = 0;
    const int fd = DescriptorOf(handle, _O_RDONLY, error);
    if (fd < 0) {
        ThrowErrno("cannot open folder", path, error);
    }
    return UniqueFd(fd);
}

UniqueFd OpenReadAt(int dirFd, const std::string& name, int& error)
{
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return UniqueFd();
    }
    return UniqueFd(OpenRead(path, 0, error));
}

UniqueFd OpenItemAt(int dirFd, const std::string& name, int& error)
{
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return UniqueFd();
    }
    // With the right to write attributes the file's access time is frozen
    // for this handle, so that listing an item writes nothing to it.
    UniqueFd fd(OpenRead(path, FILE_WRITE_ATTRIBUTES, error));
    if (fd.Valid()) {
        FILETIME keep{0xFFFFFFFF, 0xFFFFFFFF};
        ::SetFileTime(HandleOf(fd.Get()), nullptr, &keep, nullptr);
    }
    return fd;
}

UniqueFd CreateExclusiveAt(int dirFd, const std::string& name, mode_t, const std::string& shownPath)
{
    std::wstring path;
    int error = 0;
    if (!PathAt(dirFd, name, path, error)) {
        ThrowErrno("cannot create", shownPath, error);
    }
    // CREATE_NEW fails on any existing name, a reparse point included. Others
    // may read and rename the file while it is written but not open it for
    // writing, which marks it as being written for RemoveStaleTemporary.
    // The POSIX mode has no meaning here: the file takes the access list
    // that the folder passes on.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ThrowErrno("cannot create", shownPath, LastErrno());
    }
    const int fd = DescriptorOf(handle, _O_RDWR | _O_BINARY, error);
    if (fd < 0) {
        ::DeleteFileW(path.c_str());
        ThrowErrno("cannot create", shownPath, error);
    }
    return UniqueFd(fd);
}

void ForEachEntry(int dirFd, const std::string& shownPath,
                  const std::function<void(const std::string& name, unsigned char type)>& visit)
{
    std::wstring pattern;
    int error = 0;
    if (!PathAt(dirFd, "*", pattern, error)) {
        ThrowErrno("cannot list", shownPath, error);
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
            return;
        }
        ThrowErrno("cannot list", shownPath, LastErrno());
    }
    struct Closer {
        HANDLE find;
        ~Closer() { ::FindClose(find); }
    } closer{find};
    do {
        const std::string name = Narrow(entry.cFileName);
        if (name.empty() || name == "." || name == "..") {
            continue;
        }
        unsigned char type = EntryUnknown;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            type = EntryLink;
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            type = EntryFolder;
        } else {
            type = EntryRegular;
        }
        visit(name, type);
    } while (::FindNextFileW(find, &entry));
}

bool RemoveStaleTemporary(int dirFd, const std::string& name, const std::function<bool(const struct stat&)>& mayRemove)
{
    struct stat before {};
    int error = 0;
    if (!StatAt(dirFd, name, before, error) || !S_ISREG(before.st_mode) || before.st_nlink != 1) {
        return false;
    }
    if (before.st_mtime > std::time(nullptr) - StaleAfterSeconds || (mayRemove && !mayRemove(before))) {
        return false;
    }
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return false;
    }
    // Opened with no sharing at all: a writer that still holds the file
    // makes this fail. The file goes when this handle closes.
    const HANDLE handle = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    struct stat opened {};
    bool removed = false;
    if (StatHandle(handle, opened) && S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev &&
        opened.st_ino == before.st_ino) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        removed = ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    }
    ::CloseHandle(handle);
    return removed;
}

struct stat Stat(int fd, const std::string& path)
{
    struct stat st {};
    if (!StatHandle(HandleOf(fd), st)) {
        ThrowErrno("cannot stat", path, LastErrno());
    }
    return st;
}

bool StatAt(int dirFd, const std::string& name, struct stat& st, int& error)
{
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return false;
    }
    const HANDLE handle =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return false;
    }
    const bool ok = StatHandle(handle, st);
    error = ok ? 0 : LastErrno();
    ::CloseHandle(handle);
    return ok;
}

std::ptrdiff_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, int& error)
{
    const HANDLE handle = HandleOf(fd);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = size - done;
        const DWORD chunk = left > (1U << 30) ? (1U << 30) : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(handle, out + done, chunk, &got, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            error = LastErrno();
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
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

void WriteFull(int fd, const void* data, std::size_t size, const std::string& path)
{
    const HANDLE handle = HandleOf(fd);
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(handle, in, chunk, &written, nullptr)) {
            ThrowErrno("cannot write", path, LastErrno());
        }
        in += written;
        size -= written;
    }
}

void Sync(int fd, const std::string& path)
{
    const HANDLE handle = HandleOf(fd);
    if (!::FlushFileBuffers(handle)) {
        const DWORD failure = ::GetLastError();
        // A folder opened for reading cannot be flushed (that needs write
        // access to it); its entries are the file system's journalled
        // metadata, which the system writes through on its own.
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return;
        }
        ThrowErrno("cannot flush", path, ErrnoOf(failure));
    }
}

void RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                     const std::string& shownPath)
{
    std::wstring source;
    std::wstring target;
    int error = 0;
    if (!PathAt(fromDir, from, source, error) || !PathAt(toDir, to, target, error)) {
        ThrowErrno("cannot rename into", shownPath, error);
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing target, whatever it is,
    // makes the move fail; it never copies across volumes.
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ThrowErrno("cannot rename into", shownPath, LastErrno());
    }
}

bool RenameExchange(int, const std::string&, const std::string&, int& error)
{
    // Windows has no atomic swap of two names.
    error = ENOSYS;
    return false;
}

int UnlinkAt(int dirFd, const std::string& name)
{
    std::wstring path;
    int error = 0;
    if (!PathAt(dirFd, name, path, error)) {
        return error;
    }
    // DeleteFileW removes a reparse point itself, never its target.
    return ::DeleteFileW(path.c_str()) ? 0 : LastErrno();
}

bool PrimaryGroup(uid_t, gid_t&)
{
    // An account on Windows has no primary group that a file takes.
    return false;
}

std::uint32_t EffectiveUser()
{
    return NoOwner;
}

std::uint32_t EffectiveGroup()
{
    return NoOwner;
}

bool MayGiveAway()
{
    return false;
}

std::uint32_t OwnerOf(int)
{
    return NoOwner;
}

std::uint32_t GroupOf(int)
{
    return NoOwner;
}

int SetOwner(int, std::uint32_t, std::uint32_t)
{
    return ENOSYS;
}

int SetMode(int, mode_t)
{
    return 0;
}

void StartWriteBack(int)
{
    // Windows writes back on its own; Sync makes sure.
}

int ReplaceAt(int dirFd, const std::string& from, const std::string& to)
{
    std::wstring source;
    std::wstring target;
    int error = 0;
    if (!PathAt(dirFd, from, source, error) || !PathAt(dirFd, to, target, error)) {
        return error;
    }
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : LastErrno();
}

UniqueFd OpenReadPath(const std::string& path, int& error)
{
    std::wstring wide;
    if (!Widen(path, wide)) {
        error = ENOENT;
        return UniqueFd();
    }
    return UniqueFd(OpenRead(wide, 0, error));
}

UniqueFd TryOpenFolder(const std::string& path, int& error)
{
    try {
        UniqueFd fd = OpenFolder(path);
        error = 0;
        return fd;
    } catch (const std::runtime_error&) {
        error = ENOENT;
        return UniqueFd();
    }
}

UniqueFd OpenFolderWithoutLinks(const std::string& folder, const std::string& shownPath)
{
    // The folder's root (its drive or share) and components; a leaf is put
    // on for the split and taken off again.
    const QuaPaths::Split split = QuaPaths::SplitPath(folder + "\\x");
    if (split.kind != QuaPaths::Kind::Windows) {
        ThrowErrno("cannot quarantine", shownPath, ENOENT);
    }
    UniqueFd current = OpenRoot(split.root);
    std::string walked = split.root;
    for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
        walked += (i > 0 ? "\\" : "") + split.parts[i];
        int error = 0;
        UniqueFd next = OpenExistingFolderAt(current.Get(), split.parts[i], error);
        if (!next.Valid()) {
            if (error == ELOOP) {
                throw std::runtime_error("cannot quarantine \"" + shownPath + "\": " + walked +
                                         " is a reparse point (a link or junction)");
            }
            ThrowErrno("cannot quarantine", shownPath, error);
        }
        current = std::move(next);
    }
    return current;
}

bool StatPath(const std::string& path, struct stat& st, int& error)
{
    std::wstring wide;
    if (!Widen(path, wide)) {
        error = ENOENT;
        return false;
    }
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return false;
    }
    const bool ok = StatHandle(handle, st);
    error = ok ? 0 : LastErrno();
    ::CloseHandle(handle);
    return ok;
}

int UnlinkPath(const std::string& path)
{
    std::wstring wide;
    if (!Widen(path, wide)) {
        return ENOENT;
    }
    return ::DeleteFileW(wide.c_str()) ? 0 : LastErrno();
}

std::string ResolvedFolder(const std::string& folder, const std::string& shownPath)
{
    UniqueFd fd = OpenFolder(folder);
    std::wstring path;
    int error = 0;
    // The folder's final path, with a leaf to be cut off again.
    if (!PathAt(fd.Get(), "x", path, error)) {
        ThrowErrno("cannot quarantine", shownPath, error);
    }
    path.resize(path.size() - 2);
    if (path.rfind(LR"(\\?\)", 0) == 0 && path.size() >= 6 && path[5] == L':') {
        path.erase(0, 4); // a drive's path without the long-path prefix
    } else if (path.rfind(LR"(\\?\UNC\)", 0) == 0) {
        path.replace(0, 8, LR"(\\)"); // a share's path as "\\server\share\..."
    }
    return Narrow(path.c_str());
}

UniqueFd OpenRoot(const std::string& root)
{
    // A drive's or a share's root in the long-path form, which takes the
    // name as it is.
    std::wstring wide;
    if (!QuaPaths::StartsAbsolute(root) || !Widen(root, wide)) {
        ThrowErrno("cannot open", root, ENOENT);
    }
    for (auto& c : wide) {
        if (c == L'/')
            c = L'\\';
    }
    if (wide.back() != L'\\')
        wide.push_back(L'\\');
    const std::wstring path = wide[1] == L':' ? LR"(\\?\)" + wide : LR"(\\?\UNC\)" + wide.substr(2);
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ThrowErrno("cannot open", root, LastErrno());
    }
    int error = 0;
    const int fd = DescriptorOf(handle, _O_RDONLY, error);
    if (fd < 0) {
        ThrowErrno("cannot open", root, error);
    }
    return UniqueFd(fd);
}

namespace {

HANDLE OpenFolderHandle(const std::wstring& path)
{
    return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The opened handle as a folder's descriptor: a reparse point (ELOOP) or a
// file (ENOTDIR) is closed and refused.
UniqueFd FolderDescriptor(HANDLE handle, int& error)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        error = LastErrno();
        ::CloseHandle(handle);
        return UniqueFd();
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : ENOTDIR;
        ::CloseHandle(handle);
        return UniqueFd();
    }
    return UniqueFd(DescriptorOf(handle, _O_RDONLY, error));
}

} // namespace

UniqueFd OpenFolderAt(int dirFd, const std::string& name, bool, const std::string& shownPath, bool& created, int& error)
{
    created = false;
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return UniqueFd();
    }
    HANDLE handle = OpenFolderHandle(path);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        // The new folder takes the access list its parent passes on.
        created = ::CreateDirectoryW(path.c_str(), nullptr) != 0;
        if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            ThrowErrno("cannot create a folder for", shownPath, LastErrno());
        }
        handle = OpenFolderHandle(path);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return UniqueFd();
    }
    return FolderDescriptor(handle, error);
}

UniqueFd OpenExistingFolderAt(int dirFd, const std::string& name, int& error)
{
    std::wstring path;
    if (!PathAt(dirFd, name, path, error)) {
        return UniqueFd();
    }
    const HANDLE handle = OpenFolderHandle(path);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return UniqueFd();
    }
    return FolderDescriptor(handle, error);
}

bool MayCreateIn(int dirFd, int& error)
{
    // The folder opened again for adding a file: the system's own check of
    // its access list against this process's token.
    std::wstring path;
    if (!PathAt(dirFd, "x", path, error)) {
        return false;
    }
    path.resize(path.size() - 2);
    if (path.back() == L':')
        path.push_back(L'\\'); // a drive's root keeps its separator
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastErrno();
        return false;
    }
    ::CloseHandle(handle);
    error = 0;
    return true;
}

} // namespace Nimbex::Utilities::QuaFileSystem
