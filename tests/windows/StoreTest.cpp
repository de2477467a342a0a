// The quarantine store on Windows over real folders of the system (under
// Wine in CI): items written from files named by Windows paths, listed,
// deleted, checked and restored, with a name outside the Basic Multilingual
// Plane on the way.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/QuarantineItem.h"

namespace {

using Nimbex::Utilities::Quarantine;
using Nimbex::Utilities::QuarantineItem;
namespace QuaFile = Nimbex::Utilities::QuaFile;

// The first call only measures and the second converts into a string of exactly that size. An
// empty string measures 0 and gives an empty result.
std::string Utf8(const std::wstring& wide)
{
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// Deletes depth first, since a folder can be removed only when it is empty. Failures are ignored,
// so something still held open stays behind.
void RemoveTree(const std::wstring& path)
{
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            // Tested before the folder attribute, because a link to a folder carries both. The
            // link itself is removed and not entered; otherwise the files at its target would be
            // deleted. RemoveDirectoryW takes a link to a folder, DeleteFileW one to a file.
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                ::RemoveDirectoryW(child.c_str()) || ::DeleteFileW(child.c_str());
            else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(child);
            else
                ::DeleteFileW(child.c_str());
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(path.c_str());
}

void WriteFile(const std::wstring& path, const std::string& bytes)
{
    // Binary, so that line ends are stored as given. Flushing before the check brings out a write
    // error that the stream's buffer would still hide.
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("cannot write " + Utf8(path));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True for folders as well as files.
bool Exists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh folder under the system's temporary folder with the quarantine
// folder and a folder of files in it, removed with all they hold.
class WindowsStore : public ::testing::Test {
protected:
    WindowsStore()
    {
        wchar_t temp[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temp);
        base = std::wstring(temp) + L"corvisk-store-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount64());
        quarantine = base + L"\\quarantine";
        files = base + L"\\files";
        // CreateDirectoryW makes one level at a time, so the base must come before the two folders
        // in it.
        if (!::CreateDirectoryW(base.c_str(), nullptr) || !::CreateDirectoryW(quarantine.c_str(), nullptr) ||
            !::CreateDirectoryW(files.c_str(), nullptr))
            throw std::runtime_error("cannot make the test folders");
    }
    ~WindowsStore() override { RemoveTree(base); }

    // Quarantines a new file of the folder of files with the content.
    std::wstring Quarantined(const std::wstring& leaf, const std::string& content)
    {
        WriteFile(files + L"\\" + leaf, content);
        // The result is the full path of the new item in the quarantine folder, by which the
        // store's calls name it. The source file is gone afterwards. The folder goes in as a wide
        // string, the source path as UTF-8.
        return QuaFile::QuarantineFile(quarantine, Utf8(files + L"\\" + leaf), L"Test.Threat");
    }

    // Reads the folder again before listing, so items written or removed since the last look are
    // counted. The range starts at 0 and includes its end: two items are asked for as 0 to 1. With
    // no items there is no last index, so the call is skipped.
    Quarantine::ItemList Listed(Quarantine& store)
    {
        store.Refresh();
        Quarantine::ItemList items;
        if (store.GetFileCount() > 0)
            store.GetItems(0, store.GetFileCount() - 1, items);
        return items;
    }

    // Finds the item by its full path and gives null when the store does not list it. The restore
    // tests need this because RestoreFiles takes items, not names.
    std::shared_ptr<QuarantineItem> ItemNamed(Quarantine& store, const std::wstring& name)
    {
        for (const auto& item : Listed(store))
            if (item->GetFilePath() == name)
                return item;
        return nullptr;
    }

    std::wstring base;
    std::wstring quarantine;
    std::wstring files;
};

// The pair follows from 0x1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, are added to 0xD800
// and the lower ten, 0x200, to 0xDC00. The space after it also ends the hex escape, which would
// take in a hex digit that followed.
const std::wstring Smiley = L"\xD83D\xDE00 report.txt"; // U+1F600, a surrogate pair in UTF-16

TEST_F(WindowsStore, WritesListsAndDeletesItemsOfWindowsPaths)
{
    // Given with forward slashes, recorded in the one form with backslashes.
    WriteFile(files + L"\\a.txt", "first");
    std::string forward = Utf8(files + L"\\a.txt");
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const std::wstring first = QuaFile::QuarantineFile(quarantine, forward, L"Test.Threat");
    const std::wstring second = Quarantined(Smiley, "second");
    for (const auto& name : {first, second}) {
        // The item's name must begin with the quarantine folder as it was given, followed by a
        // backslash.
        EXPECT_EQ(name.substr(0, quarantine.size() + 1), quarantine + L"\\") << Utf8(name);
        EXPECT_TRUE(QuaFile::IsItemName(name));
    }
    EXPECT_FALSE(Exists(files + L"\\a.txt"));
    EXPECT_FALSE(Exists(files + L"\\" + Smiley));

    Quarantine store(quarantine);
    const auto items = Listed(store);
    ASSERT_EQ(items.size(), 2U);
    // Sets, because the test does not depend on the order in which the store lists its items.
    std::set<std::wstring> names;
    std::set<std::string> originals;
    std::set<std::wstring> shown;
    for (const auto& item : items) {
        names.insert(item->GetFilePath());
        originals.insert(item->GetOriginalPath());
        shown.insert(item->GetSourceFileName());
    }
    EXPECT_EQ(names, (std::set<std::wstring>{first, second}));
    // The first file was handed over with forward slashes, and its recorded path must equal the
    // one built with backslashes.
    EXPECT_EQ(originals, (std::set<std::string>{Utf8(files + L"\\a.txt"), Utf8(files + L"\\" + Smiley)}));
    EXPECT_EQ(shown, (std::set<std::wstring>{L"a.txt", Smiley}));
    // The content comes back as the original bytes, whatever form the item has on disk.
    EXPECT_EQ(QuaFile::ReadContent(second), (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));

    EXPECT_TRUE(store.DeleteFiles({first}));
    EXPECT_FALSE(Exists(first));
    EXPECT_EQ(Listed(store).size(), 1U);
    EXPECT_TRUE(store.DeleteAllFiles());
    EXPECT_EQ(Listed(store).size(), 0U);
}

TEST_F(WindowsStore, RefusesPathsThatAreNoPlainWindowsPaths)
{
    WriteFile(files + L"\\a.txt", "x");
    // In turn: a path without a drive, a relative path, a path relative to a drive's current
    // folder, and a device name inside a real folder. None of them names one fixed plain file.
    for (const std::string& path :
         {std::string("/files/a.txt"), std::string("files\\a.txt"), std::string("C:a.txt"), Utf8(files) + "\\NUL"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(QuaFile::QuarantineFile(quarantine, path, L"Test.Threat"), std::runtime_error);
    }
    // A POSIX path is no path of this system: nothing is written.
    EXPECT_THROW(QuaFile::WriteItem(quarantine, {'x'}, "/home/u/a.txt", 0600, L"Test.Threat"), std::runtime_error);
    Quarantine store(quarantine);
    // The refusals must leave no trace: no item in the store, and the source file still in its
    // place with its content.
    EXPECT_EQ(Listed(store).size(), 0U);
    EXPECT_EQ(ReadFile(files + L"\\a.txt"), "x");
}

TEST_F(WindowsStore, RestoresToAFreePlaceAndNeverOverATakenOne)
{
    const std::wstring free = Quarantined(L"free.txt", "free content");
    const std::wstring taken = Quarantined(L"taken.txt", "quarantined content");
    ::CreateDirectoryW((files + L"\\sub").c_str(), nullptr);
    const std::wstring nested = Quarantined(L"sub\\" + Smiley, "nested content");
    // Succeeds only because quarantining took the file away and left the folder empty. The restore
    // then finds its parent folder missing.
    ASSERT_TRUE(::RemoveDirectoryW((files + L"\\sub").c_str()));
    // Another file now holds the place from which the item came.
    WriteFile(files + L"\\taken.txt", "someone else's");

    Quarantine store(quarantine);
    // The check only gives an answer and writes nothing. A missing parent folder does not block a
    // restore, while a file at the target does.
    EXPECT_EQ(store.CheckRestore(free).state, Quarantine::RestoreCheck::State::Restorable);
    EXPECT_EQ(store.CheckRestore(nested).state, Quarantine::RestoreCheck::State::Restorable);
    const auto check = store.CheckRestore(taken);
    EXPECT_EQ(check.state, Quarantine::RestoreCheck::State::Blocked);
    EXPECT_NE(check.reason.find("already there"), std::string::npos) << check.reason;

    EXPECT_TRUE(store.RestoreFiles({ItemNamed(store, free), ItemNamed(store, nested)}));
    EXPECT_EQ(ReadFile(files + L"\\free.txt"), "free content");
    EXPECT_EQ(ReadFile(files + L"\\sub\\" + Smiley), "nested content"); // its folder made again

    // This goes straight to the restore although the check has already said no: the restore must
    // itself refuse to overwrite.
    EXPECT_FALSE(store.RestoreFiles({ItemNamed(store, taken)}));
    EXPECT_EQ(ReadFile(files + L"\\taken.txt"), "someone else's");
    EXPECT_TRUE(Exists(taken)); // the item stays for another try
    // No temporary file of the refused restore is left beside the target.
    WIN32_FIND_DATAW entry{};
    // The pattern matches names made of a dot, the target's name, another dot and anything after
    // it. An invalid handle here means that nothing matched.
    const HANDLE find = ::FindFirstFileW((files + L"\\.taken.txt.*").c_str(), &entry);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE)
        ::FindClose(find);
}

TEST_F(WindowsStore, RefusesARestoreThroughAReparsePoint)
{
    const std::wstring folder = files + L"\\j";
    const std::wstring elsewhere = base + L"\\elsewhere";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    // The item records a path inside folder j. That folder is then removed and a link of the same
    // name put in its place, so that following the recorded path would lead elsewhere.
    const std::wstring item = Quarantined(L"j\\d.txt", "d");
    ASSERT_TRUE(::RemoveDirectoryW(folder.c_str()));
    ASSERT_TRUE(::CreateDirectoryW(elsewhere.c_str(), nullptr));
    const bool linked = ::CreateSymbolicLinkW(folder.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // The call's result is not enough, so the attributes must show that a reparse point is really
    // there. Without one the test would prove nothing.
    if (!linked || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "no folder link could be made here (Wine's CreateSymbolicLinkW reports success and makes "
                        "none; Windows needs the link right or developer mode)";
    }
    Quarantine store(quarantine);
    const auto check = store.CheckRestore(item);
    EXPECT_EQ(check.state, Quarantine::RestoreCheck::State::Blocked) << check.reason;
    EXPECT_FALSE(store.RestoreFiles({ItemNamed(store, item)}));
    // Nothing may appear at the link's target, and the item must stay in quarantine so that its
    // content is not lost.
    EXPECT_FALSE(Exists(elsewhere + L"\\d.txt"));
    EXPECT_TRUE(Exists(item));
}

} // namespace
