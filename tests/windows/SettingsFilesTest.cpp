// The settings' small files on Windows, in a real folder: the atomic
// replacement (whole or not at all, never a leftover) and the bounded read.

#include <windows.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "SettingsFiles.h"

namespace files = Nimbex::Utilities::SettingsFiles;

namespace {

// The name holds an accented letter and a character outside the Basic Multilingual Plane, so every
// call on these paths has to convert UTF-8 properly. The path is returned in UTF-8, as the
// settings functions take it.
std::string FolderUtf8()
{
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    const std::wstring path = std::wstring(base) + L"corvisk-settings-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-\u00e9\U0001F600-" + std::to_wstring(::GetTickCount64());
    if (!::CreateDirectoryW(path.c_str(), nullptr))
        throw std::runtime_error("cannot make the test folder");
    std::string text(path.size() * 4, '\0');
    text.resize(
        static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                       text.data(), static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

// Counts what the folder holds, without the entries for itself and its parent, so that a forgotten
// temporary file shows as one too many. A folder that cannot be listed counts as 0.
int EntriesIn(const std::string& folder)
{
    // UTF-16 never needs more units than UTF-8 has bytes: a four-byte character becomes two units.
    // The resize cuts the string to the length written.
    std::wstring wide(folder.size(), L'\0');
    wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(
        CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), wide.data(), static_cast<int>(wide.size()))));
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
    int count = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            count += name != L"." && name != L"..";
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    return count;
}

// Handed to ReadSmall as its way to report an error. It throws, so an unexpected read error ends
// the test instead of passing as a missing file.
const auto failing = [](const std::string& what) { throw std::runtime_error(what); };

} // namespace

TEST(WindowsSettingsFiles, ReplacesAFileWholeAndLeavesNothingBeside)
{
    const std::string folder = FolderUtf8();
    const std::string file = folder + "\\corvisk.json";
    files::Facts facts;
    int error = 0;
    EXPECT_FALSE(files::Look(file, facts, error));
    EXPECT_EQ(error, ENOENT);
    std::string content;
    // A missing file is an ordinary answer, false, and does not go through the error callback.
    EXPECT_FALSE(files::ReadSmall(file, 100, content, failing));

    files::WriteAtomically(file, "settings file", "{\"a\": 1}\n", 0600, std::nullopt);
    files::WriteAtomically(file, "settings file", "{\"b\": 2}\n", 0600, std::pair{1000u, 1000u});
    ASSERT_TRUE(files::ReadSmall(file, 100, content, failing));
    EXPECT_EQ(content, "{\"b\": 2}\n");
    ASSERT_TRUE(files::Look(file, facts, error));
    // The last write asked for owner 1000, yet another value comes back: the numeric owner has no
    // effect on Windows, and Look reports all bits set.
    EXPECT_EQ(facts.owner, 0xFFFFFFFFu);
    EXPECT_EQ(EntriesIn(folder), 1); // no temporary file left

    // A read stops after limit + 1 bytes, so that the caller sees it is too large.
    files::WriteAtomically(file, "settings file", std::string(5000, 'x'), 0600, std::nullopt);
    // The read still returns true for a file over the limit, so the caller must compare the size
    // with the limit itself.
    ASSERT_TRUE(files::ReadSmall(file, 100, content, failing));
    EXPECT_GT(content.size(), 100u);
    EXPECT_LT(content.size(), 5000u);

    // A target that cannot be replaced (a folder) keeps its place and leaves no temporary file.
    const std::string blocked = folder + "\\blocked";
    std::wstring wide(blocked.size(), L'\0');
    wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(
        CP_UTF8, 0, blocked.data(), static_cast<int>(blocked.size()), wide.data(), static_cast<int>(wide.size()))));
    ASSERT_TRUE(::CreateDirectoryW(wide.c_str(), nullptr));
    EXPECT_THROW(files::WriteAtomically(blocked, "settings file", "x", 0600, std::nullopt), std::runtime_error);
    // The two entries are corvisk.json and the folder that blocked the write.
    EXPECT_EQ(EntriesIn(folder), 2);
    ::RemoveDirectoryW(wide.c_str());
}

TEST(WindowsSettingsFiles, FindsTheRunningProgram)
{
    std::error_code error;
    const auto program = files::ProgramFile(error);
    ASSERT_FALSE(error);
    // The name is that of the test program as built, so renaming the build target means changing
    // it here.
    EXPECT_EQ(program.filename().wstring(), L"windows_settings_tests.exe");
    EXPECT_TRUE(program.is_absolute());
}
