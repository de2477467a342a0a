/*
 * Restores items to the paths recorded in them and then checks the disk: bytes, modes, folder
 * entries, and that the item's own file stays in the store. A test has the fixture write an item
 * with a chosen original path, in some cases alters the item's file or the target's surroundings,
 * and passes it to the store. The bool result covers the whole call, so it is false as soon as one
 * item is refused, even when others were restored. Refusals are therefore checked twice, by the
 * result and by what was left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/restore/RestoreFixture.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

class ARestore : public RestoreFixture {};

TEST_F(ARestore, PutsTheExactBytesAndModeBackAndKeepsTheItem)
{
    // The byte 0xff cannot occur in valid UTF-8, so the path must travel through the metadata and
    // back without a lossy conversion.
    const std::string target = root.MakeFolder("home") + "/doc\xff.bin";
    auto item = Item(target, 0750);

    // The null entry is passed over and does not turn the result false.
    EXPECT_TRUE(store.RestoreFiles({item, nullptr}));

    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(ModeOf(target), 0750u);
    EXPECT_TRUE(Exists(Narrow(item->GetFilePath())));
    // Exactly one entry: no temporary file of the restore may stay beside the target.
    EXPECT_EQ(Entries(root / "home"), std::vector<std::string>{"doc\xff.bin"});
}

TEST_F(ARestore, CreatesMissingParentFolders)
{
    const std::string target = root / "a/b/c/file.txt";
    auto item = Item(target);

    EXPECT_TRUE(store.RestoreFiles({item}));

    EXPECT_EQ(ReadFile(target), content);
    // A folder created on the way gets 0700 and does not take the mode of the item.
    EXPECT_EQ(ModeOf(root / "a/b"), 0700u);
}

TEST_F(ARestore, NeverReplacesAnExistingFile)
{
    const std::string target = root / "taken.txt";
    WriteFile(target, ToBytes("precious"));
    auto item = Item(target);

    EXPECT_FALSE(store.RestoreFiles({item}));

    EXPECT_EQ(ReadFile(target), ToBytes("precious"));
    // The listing also shows that the refused restore left no partly written file next to the
    // existing one.
    EXPECT_EQ(Entries(root.Path()), (std::vector<std::string>{"quarantine", "taken.txt"}));
}

TEST_F(ARestore, NeverPassesASymbolicLink)
{
    const std::string elsewhere = root.MakeFolder("elsewhere");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root / "linked").c_str()), 0);
    // The link points at a name that does not exist. Creating the target through it would make the
    // file in the other folder, which the last check of this test rules out.
    ASSERT_EQ(::symlink((elsewhere + "/dangling").c_str(), (root / "at-target").c_str()), 0);
    auto throughFolder = Item(root / "linked/file.txt");
    auto atTarget = Item(root / "at-target");
    // Here the folder "new" is missing below the link, so the step that creates parent folders
    // must refuse the link too, not just the opening of the file.
    auto belowLink = Item(root / "linked/new/file.txt");

    EXPECT_FALSE(store.RestoreFiles({throughFolder, atTarget, belowLink}));

    EXPECT_TRUE(Entries(elsewhere).empty());
    EXPECT_TRUE(std::filesystem::is_symlink(root / "at-target"));
    EXPECT_FALSE(Exists(elsewhere + "/dangling"));
}

TEST_F(ARestore, RefusesContentThatDoesNotMatchItsDigestAndLeavesNothing)
{
    const std::string folderOfTarget = root.MakeFolder("target");
    const std::string target = folderOfTarget + "/file.bin";
    auto item = Item(target);
    Bytes raw = ReadFile(Narrow(item->GetFilePath()));
    // Flips one bit and keeps the length, so a comparison of sizes cannot notice the change.
    raw[raw.size() - 100] ^= 0x20;
    WriteFile(Narrow(item->GetFilePath()), raw, 0600);

    EXPECT_FALSE(store.RestoreFiles({item}));

    EXPECT_TRUE(Entries(folderOfTarget).empty());
}

TEST_F(ARestore, RestoresTheOthersWhenOneFailsAndRefusesForeignItems)
{
    TempFolder other;
    // The foreign item is valid but lies in another quarantine folder. Its original path is inside
    // this test's root, where a wrongly accepted restore would show.
    auto foreign =
        Quarantine::GetQuarantineFileInfo(QuaFile::WriteItem(other.Wide(), content, root / "foreign", 0644, L"T"));
    WriteFile(root / "taken", ToBytes("x"));
    auto blocked = Item(root / "taken");
    auto good = Item(root / "good");

    // The good item stands last, so it is reached only if the two refusals before it do not end
    // the loop.
    EXPECT_FALSE(store.RestoreFiles({foreign, blocked, good}));

    EXPECT_FALSE(Exists(root / "foreign"));
    EXPECT_EQ(ReadFile(root / "good"), content);
}

TEST_F(ARestore, OfItemsOfOneOwnerRefusesAFileOfAnotherOwnerUnderTheItemsName)
{
    auto item = Item(root / "owned");
    const std::string qua = Narrow(item->GetFilePath());
    const auto owner = static_cast<std::uint32_t>(::geteuid());

    EXPECT_FALSE(store.RestoreFilesOwnedBy({item}, owner + 1));
    EXPECT_FALSE(Exists(root / "owned"));

    // The same item now succeeds with the real owner, which shows that the owner alone caused the
    // refusal above.
    EXPECT_TRUE(store.RestoreFilesOwnedBy({item}, owner));
    EXPECT_EQ(ReadFile(root / "owned"), content);
    EXPECT_TRUE(Exists(qua));
}

TEST_F(ARestore, RefusesOriginalPathsThatAreNotPlainAbsolutePaths)
{
    // With this folder in place the paths below would resolve if they were followed, so a refusal
    // cannot come from a missing folder.
    root.MakeFolder("d");
    for (const std::string& path : {std::string("relative.txt"), root / "d/../escape", root / "d/", root / "d//escape",
                                    root / "d/./escape", std::string("")}) {
        // The writer makes no such item; one crafted is no item, and nothing is restored.
        EXPECT_THROW(QuaFile::WriteItem(folder, content, path, 0640, L"T"), std::runtime_error) << path;
        auto item = Item(root / "d/escape");
        // The item object was made before this edit and still holds a plain path. The refusal must
        // therefore come from what the file says at the time of the restore.
        EditMetadata(Narrow(item->GetFilePath()), [&](nlohmann::json& meta) { meta["originalPath"] = path; });
        EXPECT_FALSE(store.RestoreFiles({item})) << path;
    }
    // This is where "d/../escape" would have ended up; the next check covers the spellings that
    // lead to "d/escape".
    EXPECT_FALSE(Exists(root / "escape"));
    EXPECT_FALSE(Exists(root / "d/escape"));
}

// An item written on Windows reads here as any other, but its original path
// is no path of this system: its check and its restore say so and nothing is
// written anywhere.
TEST_F(ARestore, ListsItemsOfWindowsPathsButRestoresThemNowhere)
{
    for (const std::string& path : {std::string(R"(C:\Users\u\y.txt)"), std::string(R"(\\server\share\y.txt)")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(QuaFile::WriteItem(folder, content, path, 0640, L"T"), std::runtime_error);
        auto item = Item(root / "y.txt");
        EditMetadata(Narrow(item->GetFilePath()), [&](nlohmann::json& meta) {
            meta["originalPath"] = path;
            meta["fileName"] = "y.txt";
        });
        // Read again after the edit, so that the object handed to the restore carries the Windows
        // path itself.
        const auto listed = Quarantine::GetQuarantineFileInfo(item->GetFilePath());
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->GetOriginalPath(), path);
        const auto check = store.CheckRestore(item->GetFilePath());
        EXPECT_EQ(check.state, Quarantine::RestoreCheck::State::Blocked);
        EXPECT_NE(check.reason.find("not an absolute path of this system (a Windows path)"), std::string::npos)
            << check.reason;
        EXPECT_FALSE(store.RestoreFiles({listed}));
        EXPECT_TRUE(Exists(Narrow(item->GetFilePath())));
    }
    EXPECT_FALSE(Exists(root / "y.txt"));
}

} // namespace
