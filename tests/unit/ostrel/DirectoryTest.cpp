/*
 * Creates and probes folders inside a fresh temporary folder, checking the results on the real
 * file system, permission bits included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "Ostrel/Directory.h"
#include "unit/ostrel/TempFolder.h"

using Nimbex::Utilities::Directory;
using OstrelTest::TempFolder;
using OstrelTest::Wide;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits, so a folder's 040700 compares as plain 0700.
    return info.st_mode & 07777;
}

TEST(ADirectory, CreatesMissingParentsPrivatelyAndAcceptsAnExistingFolder)
{
    TempFolder folder;
    const Directory directory;
    const std::string deep = folder / "a/b/c";
    EXPECT_FALSE(directory.Exists(Wide(deep)));
    EXPECT_TRUE(directory.Create(Wide(deep)));
    EXPECT_TRUE(directory.Exists(Wide(deep)));
    // The parents are checked as well as the leaf, since each level made on the way must be
    // private too.
    for (const auto& created : {folder / "a", folder / "a/b", deep}) {
        EXPECT_EQ(ModeOf(created), 0700u) << created;
    }
    EXPECT_TRUE(directory.Create(Wide(deep)));
    EXPECT_TRUE(directory.Create(Wide(folder / "a//b/d/")));
    EXPECT_TRUE(directory.Exists(Wide(folder / "a/b/d")));
}

TEST(ADirectory, RefusesPathsThatAreNoFolderOrCannotBecomeOne)
{
    TempFolder folder;
    const Directory directory;
    const std::string file = folder.Write("file", "x");
    EXPECT_FALSE(directory.Exists(Wide(file)));
    EXPECT_FALSE(directory.Exists(L""));
    EXPECT_FALSE(directory.Create(Wide(file)));
    EXPECT_FALSE(directory.Create(Wide(file + "/below")));
    EXPECT_FALSE(directory.Create(L""));
    // A lone surrogate has no UTF-8 form, so no path can be made from it; the call must return
    // false, not throw.
    EXPECT_FALSE(directory.Create(std::wstring(1, static_cast<wchar_t>(0xD800))));
}

} // namespace
