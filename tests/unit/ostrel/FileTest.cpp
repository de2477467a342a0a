/*
 * Checks lock detection against locks held by a separate process, which LockHolder starts and
 * ends. Each lock is probed while held and again after its release.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Ostrel/File.h"
#include "unit/ostrel/LockHolder.h"
#include "unit/ostrel/TempFolder.h"

using Nimbex::Utilities::File;
using OstrelTest::LockHolder;
using OstrelTest::LockKind;
using OstrelTest::TempFolder;
using OstrelTest::Wide;

namespace {

TEST(AFileLockTest, SeesAnotherProcesssExclusiveLockUntilItIsReleased)
{
    struct Case {
        LockKind kind;
        const char* name;
        bool locked;
    };
    const Case cases[] = {
        {LockKind::ExclusiveFlock, "exclusive flock", true},
        {LockKind::PosixWrite, "POSIX write lock", true},
        {LockKind::OfdWrite, "open-file-description write lock", true},
        {LockKind::SharedFlock, "shared flock", false},
        {LockKind::PosixRead, "POSIX read lock", false},
    };
    TempFolder folder;
    const std::string file = folder.Write("item.qua", "content");
    for (const auto& c : cases) {
        // The constructor returns only once the child holds the lock, and Release only once the
        // child has ended, so neither check races with it.
        LockHolder holder(file, c.kind);
        EXPECT_EQ(File::IsLocked(Wide(file)), c.locked) << c.name;
        holder.Release();
        EXPECT_FALSE(File::IsLocked(Wide(file))) << c.name << " after release";
    }
}

TEST(AFileLockTest, FindsNoLockOnAFreeFileAMissingPathOrALink)
{
    TempFolder folder;
    const std::string file = folder.Write("free.qua", "content");
    const std::string link = folder / "link.qua";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The link's target stays locked during the checks, so a false for the link shows that it was
    // not followed.
    LockHolder holder(file, LockKind::ExclusiveFlock);
    EXPECT_FALSE(File::IsLocked(Wide(folder / "missing.qua")));
    EXPECT_FALSE(File::IsLocked(L""));
    EXPECT_FALSE(File::IsLocked(Wide(link))) << "links are not followed";
    holder.Release();
    EXPECT_FALSE(File::IsLocked(Wide(file)));
}

} // namespace
