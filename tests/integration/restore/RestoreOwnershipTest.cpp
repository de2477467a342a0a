#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "integration/restore/RestoreFixture.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

constexpr uid_t Nobody = 65534;

std::atomic<bool> swapOnChownByName{false};
std::atomic<int> chownsByName{0};

// Plays the attacker who may write the target's parent folder: at the moment
// a restore sets the owner of a folder by its name, the folder it created is
// renamed away and another one put in its place.
int ChownByName(int dirFd, const char* path, uid_t uid, gid_t gid, int flags)
{
    if (swapOnChownByName && path != nullptr && *path != '\0') {
        ++chownsByName;
        const std::string moved = std::string(path) + ".moved";
        ::renameat(dirFd, path, dirFd, moved.c_str());
        ::mkdirat(dirFd, path, 0700);
    }
    return static_cast<int>(::syscall(SYS_fchownat, dirFd, path, uid, gid, flags));
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

Owner OwnerOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    }
    return {st.st_uid, st.st_gid};
}

} // namespace

// The test executable's definitions take the place of the C library's for
// the store too, so that every change of owner by name passes the attacker.
extern "C" int fchownat(int dirFd, const char* path, uid_t uid, gid_t gid, int flags) noexcept
{
    return ChownByName(dirFd, path, uid, gid, flags);
}
extern "C" int chown(const char* path, uid_t uid, gid_t gid) noexcept
{
    return ChownByName(AT_FDCWD, path, uid, gid, 0);
}
extern "C" int lchown(const char* path, uid_t uid, gid_t gid) noexcept
{
    return ChownByName(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW);
}

namespace {

class ARestoreAsRoot : public RestoreFixture {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "giving restored files to another user needs root";
        }
    }
};

TEST_F(ARestoreAsRoot, GivesTheFoldersItCreatesToTheOwnerThroughTheirDescriptors)
{
    const std::string target = root / "missing/deeper/file.bin";
    auto item = Item(target, 0640, [](nlohmann::json& meta) {
        meta["uid"] = Nobody;
        meta["gid"] = Nobody;
    });

    swapOnChownByName = true;
    const bool restored = store.RestoreFiles({item});
    swapOnChownByName = false;

    EXPECT_TRUE(restored);
    EXPECT_EQ(chownsByName.load(), 0);
    EXPECT_FALSE(Exists(root / "missing.moved"));
    ASSERT_TRUE(Exists(target));
    EXPECT_EQ(ReadFile(target), content);
    for (const std::string& path : {root / "missing", root / "missing/deeper", target}) {
        EXPECT_EQ(OwnerOf(path).uid, Nobody) << path;
        EXPECT_EQ(OwnerOf(path).gid, Nobody) << path;
    }
    EXPECT_EQ(ModeOf(root / "missing"), 0700u);
}

// Who restores an item of which recorded owner and mode. Set-id bits come
// back only for root with the recorded owner applied; metadata that would
// make chown keep the file root's is no item at all.
struct SetId {
    const char* what;
    const char* uid; // JSON values of the item's metadata
    const char* gid;
    const char* mode;
    bool asNobody;
    std::optional<mode_t> restoredMode; // nothing: refused, no file
    uid_t restoredOwner = 0;
};

void PrintTo(const SetId& setId, std::ostream* out)
{
    *out << setId.what;
}

class ASetIdItem : public ARestoreAsRoot, public ::testing::WithParamInterface<SetId> {
protected:
    // Restores in a child that runs as nobody; true when it restored all.
    bool RestoreAsNobody(const std::shared_ptr<QuarantineItem>& item)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) {
                ::_exit(2);
            }
            Quarantine own(folder);
            ::_exit(own.RestoreFiles({item}) ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_P(ASetIdItem, KeepsSetIdBitsOnlyForRootWithTheRecordedOwner)
{
    const std::string home = root.MakeFolder("home", 0755);
    const std::string target = home + "/tool";
    std::shared_ptr<QuarantineItem> item;
    try {
        item = Item(target, 0755, [](nlohmann::json& meta) {
            meta["uid"] = nlohmann::json::parse(GetParam().uid);
            meta["gid"] = nlohmann::json::parse(GetParam().gid);
            meta["mode"] = nlohmann::json::parse(GetParam().mode);
        });
    } catch (const std::runtime_error&) {
        // Not an item: nothing to restore, nothing restored.
        EXPECT_FALSE(GetParam().restoredMode.has_value());
        EXPECT_FALSE(Exists(target));
        return;
    }
    bool restored = false;
    if (GetParam().asNobody) {
        ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(quarantine.c_str(), Nobody, Nobody), 0);
        ASSERT_EQ(::chown(Narrow(item->GetFilePath()).c_str(), Nobody, Nobody), 0);
        ASSERT_EQ(::chown(home.c_str(), Nobody, Nobody), 0);
        restored = RestoreAsNobody(item);
    } else {
        restored = store.RestoreFiles({item});
    }

    ASSERT_EQ(restored, GetParam().restoredMode.has_value());
    if (restored) {
        EXPECT_EQ(ModeOf(target), *GetParam().restoredMode);
        EXPECT_EQ(OwnerOf(target).uid, GetParam().restoredOwner);
        EXPECT_EQ(ReadFile(target), content);
    } else {
        EXPECT_FALSE(Exists(target));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASetIdItem,
    ::testing::Values(SetId{"root restores roots set-id file", "0", "0", "3565", false, 06755, 0},
                      SetId{"root restores nobodys set-id file", "65534", "65534", "3565", false, 06755, Nobody},
                      SetId{"nobody restores a set-id file", "0", "0", "3565", true, 0755, Nobody},
                      SetId{"owner left unchanged by uid 2^32-1", "4294967295", "0", "3565", false, std::nullopt},
                      SetId{"group left unchanged by gid 2^32-1", "65534", "4294967295", "1517", false, std::nullopt},
                      SetId{"owner 2^32 read as root", "4294967296", "0", "3565", false, std::nullopt},
                      SetId{"mode -1", "65534", "65534", "-1", false, std::nullopt}),
    [](const auto& info) { return TestName(info.param.what); });

} // namespace
