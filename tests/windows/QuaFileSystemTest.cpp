// The store's file layer over Win32, against real folders of the system
// (under Wine in CI): exclusive creation, renaming that never replaces,
// reads at offsets, listing, and the removal of stale temporary files.

#include <windows.h>

#include <sys/utime.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "QuaFileSystem.h"

namespace fs = Nimbex::Utilities::QuaFileSystem;

namespace {

// A fresh folder under the system's temporary folder, removed with its files.
class Folder {
public:
    // The process id and the tick count make the name. CreateDirectoryW fails on a name that
    // exists, so a clash throws and two tests never share a folder.
    Folder()
    {
        wchar_t base[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, base);
        // GetTempPathW ends its result with a backslash, so none is added before the name.
        path = std::wstring(base) + L"corvisk-fs-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount64());
        if (!::CreateDirectoryW(path.c_str(), nullptr))
            throw std::runtime_error("cannot make the test folder");
    }
    // Removes plain files and links to files only. A subfolder makes RemoveDirectoryW fail and
    // leaves the folder behind, so a test that makes one must remove it itself. Failures are
    // ignored here.
    ~Folder()
    {
        WIN32_FIND_DATAW entry{};
        const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                ::DeleteFileW((path + L"\\" + entry.cFileName).c_str());
            } while (::FindNextFileW(find, &entry));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(path.c_str());
    }
    std::string Utf8() const
    {
        // Four bytes for each wchar_t are more than enough: one UTF-16 unit needs at most 3 bytes
        // in UTF-8, and a surrogate pair needs 4 for its two units. The resize below cuts the
        // rest.
        std::string text(static_cast<std::size_t>(path.size() * 4), '\0');
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(),
                                               static_cast<int>(text.size()), nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        return text;
    }
    std::wstring path;
};

void Write(const fs::UniqueFd& fd, const std::string& bytes)
{
    fs::WriteFull(fd.Get(), bytes.data(), bytes.size(), "test");
}

// Opens the file anew for each call, so it sees what is stored under the name now. A failed open
// throws, while a short read gives a shorter string, which lets the tests compare the end of a
// file directly.
std::string ReadAt(int dirFd, const std::string& name, std::uint64_t offset, std::size_t size)
{
    int error = 0;
    fs::UniqueFd fd = fs::OpenReadAt(dirFd, name, error);
    if (!fd.Valid())
        throw std::runtime_error("cannot open " + name + ": errno " + std::to_string(error));
    std::string bytes(size, '\0');
    bytes.resize(fs::PreadFull(fd.Get(), bytes.data(), size, offset, "test"));
    return bytes;
}

} // namespace

TEST(WindowsQuaFileSystem, CreatesOnlyNewFilesAndReadsThemBackAtAnyOffset)
{
    // Declared before the folder's descriptor in each test, so that the descriptor is closed first
    // and the folder can then be removed.
    Folder folder;
    fs::UniqueFd dir = fs::OpenFolder(folder.Utf8());
    {
        fs::UniqueFd file = fs::CreateExclusiveAt(dir.Get(), "item.qua", 0600, "item.qua");
        Write(file, "0123456789");
        fs::Sync(file.Get(), "item.qua");
        // The name is refused while its first writer still has the file open. The reads below show
        // that the refused attempt did not empty the file.
        EXPECT_THROW(fs::CreateExclusiveAt(dir.Get(), "item.qua", 0600, "item.qua"), std::runtime_error);
        file.Close("item.qua");
    }
    EXPECT_EQ(ReadAt(dir.Get(), "item.qua", 0, 10), "0123456789");
    EXPECT_EQ(ReadAt(dir.Get(), "item.qua", 7, 10), "789"); // short only at the end
    // An offset past the end is an empty read and not an error.
    EXPECT_EQ(ReadAt(dir.Get(), "item.qua", 20, 4), "");

    struct stat st {};
    int error = 0;
    ASSERT_TRUE(fs::StatAt(dir.Get(), "item.qua", st, error));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(st.st_nlink, 1);
    EXPECT_FALSE(fs::StatAt(dir.Get(), "missing.qua", st, error));
    EXPECT_EQ(error, ENOENT);
}

TEST(WindowsQuaFileSystem, RenamingNeverReplacesAnExistingName)
{
    Folder folder;
    fs::UniqueFd dir = fs::OpenFolder(folder.Utf8());
    // The descriptor is a temporary and is closed at the end of this statement, so no handle of
    // the test is open on the file when it is renamed.
    Write(fs::CreateExclusiveAt(dir.Get(), "a.tmp", 0600, "a.tmp"), "new");
    Write(fs::CreateExclusiveAt(dir.Get(), "b.qua", 0600, "b.qua"), "old");
    // Both names must be as they were after the refusal: the target keeps its old bytes and the
    // source is still there for another try.
    EXPECT_THROW(fs::RenameNoReplace(dir.Get(), "a.tmp", dir.Get(), "b.qua", "b.qua"), std::runtime_error);
    EXPECT_EQ(ReadAt(dir.Get(), "b.qua", 0, 8), "old");
    EXPECT_EQ(ReadAt(dir.Get(), "a.tmp", 0, 8), "new");

    fs::RenameNoReplace(dir.Get(), "a.tmp", dir.Get(), "c.qua", "c.qua");
    EXPECT_EQ(ReadAt(dir.Get(), "c.qua", 0, 8), "new");
    int error = 0;
    EXPECT_FALSE(fs::OpenReadAt(dir.Get(), "a.tmp", error).Valid());
    EXPECT_EQ(error, ENOENT);
    // Both names exist, and still no exchange is made: on Windows the call reports false, so
    // callers cannot count on swapping two files.
    EXPECT_FALSE(fs::RenameExchange(dir.Get(), "b.qua", "c.qua", error));
}

TEST(WindowsQuaFileSystem, ListsEntriesWithTheirTypesAndRefusesNamesThatLeaveTheFolder)
{
    Folder folder;
    fs::UniqueFd dir = fs::OpenFolder(folder.Utf8());
    Write(fs::CreateExclusiveAt(dir.Get(), "one.qua", 0600, "one.qua"), "1");
    // The name is given in UTF-8, with two-byte characters and one four-byte character outside the
    // Basic Multilingual Plane. It must become UTF-16 for the system and come back from the
    // listing byte for byte.
    Write(fs::CreateExclusiveAt(dir.Get(), "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80.qua", 0600, "wide"), "2");
    ASSERT_TRUE(::CreateDirectoryW((folder.path + L"\\sub").c_str(), nullptr));

    std::set<std::pair<std::string, unsigned char>> seen;
    fs::ForEachEntry(dir.Get(), "folder",
                     [&](const std::string& name, unsigned char type) { seen.emplace(name, type); });
    // The sets are compared whole, so the order of the listing does not matter, and an entry for
    // the folder itself or its parent would fail the test.
    const std::set<std::pair<std::string, unsigned char>> expected{
        {"one.qua", 8}, {"\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80.qua", 8}, {"sub", 4}};
    EXPECT_EQ(seen, expected);
    ::RemoveDirectoryW((folder.path + L"\\sub").c_str());

    // Each name is refused for its own reason: a separator of either kind, a drive prefix, the
    // parent folder, an empty name, and a byte that is not valid UTF-8. The test asks for some
    // error code, not for a particular one.
    for (const char* name : {"..\\one.qua", "sub/one.qua", "C:one.qua", "..", "", "\xff.qua"}) {
        int error = 0;
        EXPECT_FALSE(fs::OpenReadAt(dir.Get(), name, error).Valid()) << name;
        EXPECT_NE(error, 0) << name;
    }
}

TEST(WindowsQuaFileSystem, RemovesAStaleTemporaryOnlyWhenNoWriterHoldsIt)
{
    Folder folder;
    fs::UniqueFd dir = fs::OpenFolder(folder.Utf8());
    const std::wstring stale = folder.path + L"\\x.tmp";
    // Kept open on purpose until the middle of the test, to play a writer that is still at work.
    fs::UniqueFd writer = fs::CreateExclusiveAt(dir.Get(), "x.tmp", 0600, "x.tmp");
    Write(writer, "partial");
    EXPECT_FALSE(fs::RemoveStaleTemporary(dir.Get(), "x.tmp")); // young

    // Made old: still refused while its writer holds it open.
    const std::time_t old = std::time(nullptr) - fs::StaleAfterSeconds - 60;
    // A second handle, for the times only. It shares reading, writing and deleting, since the
    // writer's handle is open on the same file.
    HANDLE handle =
        ::CreateFileW(stale.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // File times count steps of 100 nanoseconds from 1601, and time_t counts seconds from 1970.
    // The first constant is the seconds between the two, the second the steps in a second. A
    // time_t of 0 becomes 116444736000000000.
    const ULONGLONG steps = (static_cast<ULONGLONG>(old) + 11644473600ULL) * 10000000ULL;
    // The structure takes the low 32 bits first and then the high 32 bits.
    FILETIME when{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
    ASSERT_TRUE(::SetFileTime(handle, nullptr, nullptr, &when));
    ::CloseHandle(handle);
    EXPECT_FALSE(fs::RemoveStaleTemporary(dir.Get(), "x.tmp"));
    EXPECT_NE(::GetFileAttributesW(stale.c_str()), INVALID_FILE_ATTRIBUTES);

    writer.Close("x.tmp");
    // Old and no longer held, the file could go now, but the caller's check has the last word and
    // says no. This must come before the next call, which removes the file.
    EXPECT_FALSE(fs::RemoveStaleTemporary(dir.Get(), "x.tmp", [](const struct stat&) { return false; }));
    EXPECT_TRUE(fs::RemoveStaleTemporary(dir.Get(), "x.tmp"));
    EXPECT_EQ(::GetFileAttributesW(stale.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsQuaFileSystem, NeverReadsOrListsThroughAReparsePoint)
{
    Folder folder;
    fs::UniqueFd dir = fs::OpenFolder(folder.Utf8());
    Write(fs::CreateExclusiveAt(dir.Get(), "target.qua", 0600, "target.qua"), "secret");
    const std::wstring link = folder.path + L"\\link.qua";
    if (!::CreateSymbolicLinkW(link.c_str(), (folder.path + L"\\target.qua").c_str(), 0) ||
        ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Wine answers success and makes no link; Windows without the right
        // to make links refuses.
        GTEST_SKIP() << "this system makes no symbolic link here";
    }
    int error = 0;
    EXPECT_FALSE(fs::OpenReadAt(dir.Get(), "link.qua", error).Valid());
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(fs::OpenItemAt(dir.Get(), "link.qua", error).Valid());
    struct stat st {};
    // The status is that of the link itself. Were the link followed, the target would show as a
    // regular file.
    ASSERT_TRUE(fs::StatAt(dir.Get(), "link.qua", st, error));
    EXPECT_FALSE(S_ISREG(st.st_mode));
    bool listedAsLink = false;
    fs::ForEachEntry(dir.Get(), "folder", [&](const std::string& name, unsigned char type) {
        listedAsLink |= name == "link.qua" && type == fs::EntryLink;
    });
    EXPECT_TRUE(listedAsLink);
    // The name counts as taken although it is a link; the file is not created through it.
    EXPECT_THROW(fs::CreateExclusiveAt(dir.Get(), "link.qua", 0600, "link.qua"), std::runtime_error);
    EXPECT_EQ(fs::UnlinkAt(dir.Get(), "link.qua"), 0);
    EXPECT_EQ(ReadAt(dir.Get(), "target.qua", 0, 16), "secret"); // the link went, not its target
}
