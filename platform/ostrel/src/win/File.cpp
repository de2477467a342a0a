#include "Ostrel/File.h"

#include <windows.h>

#include "WidePath.h"

namespace Nimbex::Utilities {
namespace {

// Closes the handle when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle(handle) {}
    ~FileHandle()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE Get() const { return handle; }

private:
    HANDLE handle;
};

// True when an exclusive byte-range lock (LockFileEx) is held on any byte of
// the file through another handle: a shared lock on the whole range cannot
// be had at once. The shared lock, if granted, is released at once.
bool HasExclusiveRangeLock(HANDLE file)
{
    OVERLAPPED whole{};
    if (::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        OVERLAPPED again{};
        ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &again);
        return false;
    }
    return ::GetLastError() == ERROR_LOCK_VIOLATION;
}

} // namespace

// What counts as locked: a handle of another opener whose share mode leaves
// out reading (the file cannot be opened for reading: a sharing violation),
// or an exclusive byte-range lock on any part of the file. A handle that
// shares reading, and shared locks, do not count. A path that is missing,
// a reparse point (a symbolic link or junction), a folder, or a file that
// this process may not read is not locked. Never waits: the open and the
// lock both fail at once when they cannot be had.
bool File::IsLocked(const std::wstring& path)
{
    const std::wstring longPath = LongPath(path);
    if (longPath.empty()) {
        return false;
    }
    const FileHandle file(::CreateFileW(longPath.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.Get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    return HasExclusiveRangeLock(file.Get());
}

} // namespace Nimbex::Utilities
