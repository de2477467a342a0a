/*
 * Checks File::IsLocked against files that a second handle in the same process keeps open, with
 * different share modes and byte-range locks. Each test writes a file into a temporary folder,
 * opens it through Holder and asks IsLocked while the handle is open. The answer depends on
 * whether others can still read the file, so a holder that shares reading does not count as a lock
 * by itself.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "Ostrel/Directory.h"
#include "Ostrel/File.h"
#include "unit/ostrel/win/WinTestSupport.h"

using Nimbex::Utilities::Directory;
using Nimbex::Utilities::File;
using OstrelWinTest::TempFolder;

namespace {

// A second opening of the file, as another program holds it: with a share
// mode, and optionally a byte-range lock. The lock test sees any handle but
// its own, so a handle of this process stands for another program's.
class Holder {
public:
    // The file must exist already. A failed opening does not throw, so the tests ask Holds before
    // they rely on the handle.
    Holder(const std::wstring& path, DWORD share) : handle(Open(path, share)) {}
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Fails at once instead of waiting when the range is taken, so a test cannot hang here.
    // Without LOCKFILE_EXCLUSIVE_LOCK in the flags the lock is a shared one.
    bool Lock(DWORD flags, DWORD offset, DWORD length)
    {
        OVERLAPPED at{};
        at.Offset = offset;
        return ::LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &at) != FALSE;
    }
    // May be called repeatedly: the handle is marked invalid after closing, so the destructor does
    // not close it again.
    void Release()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
    bool Holds() const { return handle != INVALID_HANDLE_VALUE; }

private:
    static HANDLE Open(const std::wstring& path, DWORD share)
    {
        return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    HANDLE handle;
};

TEST(AFileLockTest, SeesAnotherHandlesExclusiveShareModeOrRangeLockUntilItIsReleased)
{
    struct Case {
        const char* what;
        DWORD share;
        DWORD lockFlags; // ~0: no byte-range lock
        DWORD offset;
        bool locked;
    };
    // Zero cannot mean "no lock", because as flags it asks for a shared lock, which the last case
    // uses.
    constexpr DWORD NoLock = ~0u;
    constexpr DWORD All = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The file holds 7 bytes, and the lock at offset 1073741824 lies far behind them. Windows
    // allows that, so looking only at the range of the content would miss it.
    const Case cases[] = {
        {"no sharing at all", 0, NoLock, 0, true},
        {"sharing writing and deleting, not reading", FILE_SHARE_WRITE | FILE_SHARE_DELETE, NoLock, 0, true},
        {"a writer that shares reading", FILE_SHARE_READ, NoLock, 0, false},
        {"sharing everything", All, NoLock, 0, false},
        {"an exclusive lock on the first byte", All, LOCKFILE_EXCLUSIVE_LOCK, 0, true},
        {"an exclusive lock far past the end", All, LOCKFILE_EXCLUSIVE_LOCK, 1u << 30, true},
        {"a shared lock", All, 0, 0, false},
    };
    TempFolder folder;
    const std::wstring file = folder.Write(L"item.qua", "content");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder(file, c.share);
        ASSERT_TRUE(holder.Holds());
        if (c.lockFlags != NoLock) {
            ASSERT_TRUE(holder.Lock(c.lockFlags, c.offset, 1));
        }
        EXPECT_EQ(File::IsLocked(file), c.locked);
        holder.Release();
        EXPECT_FALSE(File::IsLocked(file)) << "after the release";
    }
}

TEST(AFileLockTest, FindsNoLockOnAMissingPathAFolderOrTextThatNamesNoFile)
{
    TempFolder folder;
    const std::wstring file = folder.Write(L"free.qua", "content");
    // The file is held without any sharing throughout, so the last check proves that a lock was
    // there to be found while the other texts gave false.
    Holder holder(file, 0);
    EXPECT_FALSE(File::IsLocked(folder / L"missing.qua"));
    EXPECT_FALSE(File::IsLocked(folder.path));
    EXPECT_FALSE(File::IsLocked(L""));
    // An unpaired surrogate after the held file's name must not be dropped on the way, or the
    // answer would be that of the held file.
    EXPECT_FALSE(File::IsLocked(file + std::wstring(1, static_cast<wchar_t>(0xD800))));
    EXPECT_TRUE(File::IsLocked(file));
}

// Paths beyond the 260 characters of the plain calls work through the
// long-path prefix, for folders and for locks alike.
TEST(AFileLockTest, WorksOnPathsLongerThanTheSystemsPlainLimit)
{
    TempFolder folder;
    std::wstring deep = folder.path;
    // Each round adds 41 characters, so the path ends up between 400 and 440 long while every
    // single folder name stays short.
    while (deep.size() < 400) {
        deep += L"\\a-folder-name-of-forty-characters-long-x";
    }
    const Directory directory;
    ASSERT_TRUE(directory.Create(deep));
    EXPECT_TRUE(directory.Exists(deep));
    const std::wstring file = deep + L"\\item.qua";
    // The test's own calls add the prefix themselves, whereas Directory and File get the plain
    // path and have to cope with its length.
    OstrelWinTest::WriteFile(L"\\\\?\\" + file, "content");
    EXPECT_FALSE(File::IsLocked(file));
    Holder holder(L"\\\\?\\" + file, 0);
    ASSERT_TRUE(holder.Holds());
    EXPECT_TRUE(File::IsLocked(file));
}

} // namespace
