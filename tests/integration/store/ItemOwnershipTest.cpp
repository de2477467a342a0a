/*
 * Checks which account, group and mode an item's file has, which files the store accepts as items
 * to rewrite or quarantine, and what it reports about files it does not list. The tests of the
 * fixture need root, because they hand folders and files to another account and then look at the
 * result with lstat or from a child process under that account. The later tests run under any
 * account. They compare the folder's listing before and after a refusal, or record the diagnostics
 * sink while a store refreshes.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "Ostrel/Diagnostics.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

// Used both as a user and as a group id.
constexpr uid_t Nobody = 65534;

struct stat StatOf(const std::wstring& name)
{
    // When lstat fails the test is marked as failed, but the caller goes on with a zeroed struct,
    // so the checks that follow may fail as well.
    struct stat st {};
    EXPECT_EQ(::lstat(Narrow(name).c_str(), &st), 0) << Narrow(name);
    return st;
}

// True when a child running as uid and gid 65534, without other groups,
// can open the file for reading.
bool NobodyCanRead(const std::wstring& name)
{
    // Converted before the fork, so the child has little left to do but change its ids and open
    // the file.
    const std::string path = Narrow(name);
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: the groups go first and the user id last, because after giving up
        // root the process may no longer change its groups. The child leaves through _exit, so it
        // does not run the test program's exit handlers or flush its buffers a second time.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
            ::setresuid(Nobody, Nobody, Nobody) != 0) {
            ::_exit(2);
        }
        ::_exit(::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 0 alone means readable. A failed open gives 1 and a failed change of ids gives 2,
    // and both read as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AnItemOfRoots : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. As root, the temporary folder is opened to
    // 0755 so that the other account can reach the quarantine folder inside it; that folder's own
    // owner and mode then decide.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to write items of root's into a folder of another account";
        }
        ::chmod(root.Path().c_str(), 0755);
    }

    static gid_t PrimaryGroupOfNobody()
    {
        // The group comes from the account database, since it need not be 65534 on every system.
        // Without such an account the number itself serves as the group.
        const passwd* account = ::getpwuid(Nobody);
        return account != nullptr ? account->pw_gid : Nobody;
    }

    // The order of these members matters, as each of the next two is initialized from the one
    // before it.
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);
};

TEST_F(AnItemOfRoots, IsReadableByTheGroupOfTheAccountThatOwnsTheFolderAndStaysRoots)
{
    // The expected values for one owner and group of the folder. In the last case the folder's
    // group is 0, yet the item must get the other account's primary group and mode 0640; taking
    // the folder's group would leave that account unable to read it.
    const struct {
        const char* what;
        uid_t folderOwner;
        gid_t folderGroup;
        gid_t itemGroup;
        mode_t itemMode;
        bool nobodyReads;
    } cases[] = {
        {"root's own folder", 0, 0, 0, 0600, false},
        {"a folder of another account", Nobody, Nobody, PrimaryGroupOfNobody(), 0640, true},
        // The owner's primary group, which it is always a member of, not the folder's.
        {"a folder of another account with root's group", Nobody, 0, PrimaryGroupOfNobody(), 0640, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(quarantine.c_str(), c.folderOwner, c.folderGroup), 0);
        // The source is written anew in each pass with mode 0600, which differs from the item's
        // 0640 in two of the cases. The recorded mode and the item's own mode can thus be told
        // apart.
        const std::string source = root / "found.bin";
        WriteFile(source, ToBytes("found by a scanner\n"), 0600);

        const std::wstring item = QuaFile::QuarantineFile(folder, source, L"T");

        const struct stat st = StatOf(item);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.itemGroup);
        // The mask keeps the set-id and sticky bits, so an unwanted one would fail the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.itemMode);
        // Tries a real open under the other account, which also depends on the folders above the
        // item and not just on its mode bits.
        EXPECT_EQ(NobodyCanRead(item), c.nobodyReads);
        // What the item records of the original is untouched by the item's own owner.
        EXPECT_EQ(QuaFile::ReadInfo(item).GetMode(), 0600u);
        ::unlink(Narrow(item).c_str());
    }
}

TEST_F(AnItemOfRoots, KeepsItsOwnerGroupAndModeThroughARescanByRoot)
{
    ASSERT_EQ(::chown(quarantine.c_str(), Nobody, Nobody), 0);
    QuaFile::WriteOptions options;
    options.clean = true; // the virus makes the rescan change the flag, so the file is rewritten
    const std::wstring name = QuaFile::WriteItem(folder, ToBytes(TestVirusText()), "/srv/x", 0644, L"T", options);
    // Group and mode are set by hand, so the test knows what to expect without relying on what the
    // writer chose.
    ASSERT_EQ(::chown(Narrow(name).c_str(), 0, Nobody), 0);
    ASSERT_EQ(::chmod(Narrow(name).c_str(), 0640), 0);
    // A rescan that replaces the file loses owner, group and mode unless it sets them on the new
    // file. The inode number shows that a replacement really took place.
    const ino_t before = StatOf(name).st_ino;
    Quarantine store(folder);

    // True means that the rescan was carried out, not that the content is clean: the flag turns to
    // not clean below.
    ASSERT_TRUE(store.RescanFiles({Quarantine::GetQuarantineFileInfo(name)}));

    const struct stat st = StatOf(name);
    EXPECT_NE(st.st_ino, before); // a new file took the item's place
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, Nobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(QuaFile::ReadInfo(name).IsClean());
}

TEST_F(AnItemOfRoots, GetsItsFlagRewrittenOnlyWhenItsFileIsTheExpectedOwnersRegularFile)
{
    ASSERT_EQ(::chown(quarantine.c_str(), Nobody, Nobody), 0);
    const auto write = [&] {
        return QuaFile::WriteItem(folder, ToBytes("harmless\n"), "/srv/y", 0644, L"T", QuaFile::WriteOptions{});
    };
    // Written by root and left alone, so this is the one item that meets all conditions: owner 0,
    // a single name, inside the folder.
    const std::wstring roots = write();
    const std::wstring nobodys = write();
    ASSERT_EQ(::chown(Narrow(nobodys).c_str(), Nobody, Nobody), 0);
    const std::wstring linked = write();
    // The second name raises the link count to 2; owner and folder still match, so the count is
    // the only reason to refuse this item.
    ASSERT_EQ(::link(Narrow(linked).c_str(), (root / "second-name").c_str()), 0);
    // A path beside the quarantine folder, not in it.
    const std::wstring elsewhere = Text::FromUtf8(root / "y.qua");
    Quarantine store(folder);
    const QuaFile::RescanRecord scan{NxTime::FromUnixSeconds(1767225600), QuaFile::RescanRecord::Result::Clean, "", "",
                                     0};

    // The last argument is the owner the file must have, here root. The rewrite sets the flag and
    // has to keep mode 0640.
    EXPECT_TRUE(store.RewriteFlagsOwnedBy({{roots, true, scan}}, 0));
    EXPECT_TRUE(QuaFile::ReadInfo(roots).IsClean());
    EXPECT_EQ(StatOf(roots).st_mode & 07777, 0640u);
    EXPECT_TRUE(store.RewriteFlagsOwnedBy({{roots, true, scan}}, 0)); // a second scan of the same verdict

    for (const auto& name : {nobodys, linked, elsewhere}) {
        EXPECT_FALSE(store.RewriteFlagsOwnedBy({{name, true, scan}}, 0)) << Narrow(name);
    }
    // The flag still has the value it was written with, so the refusal came before any change.
    EXPECT_FALSE(QuaFile::ReadInfo(nobodys).IsClean());
    EXPECT_EQ(StatOf(nobodys).st_uid, Nobody);
    // Had a new file been renamed over this name, the count would have dropped to 1.
    EXPECT_EQ(StatOf(linked).st_nlink, 2u);
}

// The files a caller may name that lie in the quarantine folder itself.
TEST(AFileOfTheQuarantineFolder, IsNotQuarantinedAgainAndNothingIsRemoved)
{
    TempFolder root;
    const std::string quarantine = root.MakeFolder("quarantine", 0700);
    const std::wstring folder = Text::FromUtf8(quarantine);
    const std::wstring item = QuaFile::WriteItem(folder, ToBytes("an item\n"), "/srv/z", 0644, L"T", {});
    // Skips the folder's path and the slash after it, which leaves the bare file name for building
    // other spellings of the same path.
    const std::string leaf = Narrow(item).substr(quarantine.size() + 1);
    WriteFile(quarantine + "/note.txt", ToBytes("left here\n"));
    // A second way into the folder. Comparing path texts would miss it, so the check has to find
    // out which folder a path really leads to.
    ASSERT_EQ(::symlink(quarantine.c_str(), (root / "alias").c_str()), 0);
    // Compared with the listing at the end: a refused call may neither remove the source nor leave
    // a new item behind.
    const std::vector<std::string> before = Entries(quarantine);

    // The sources are the item itself, a detour through "..", the symbolic link, and a file that
    // is no item at all. The rule is about the place, not the kind of file.
    for (const std::string& source : {Narrow(item), root / "quarantine/../quarantine/" + leaf, root / "alias/" + leaf,
                                      quarantine + "/./note.txt"}) {
        // Caught by hand because the message matters too: another runtime_error, such as one for a
        // missing file, must not pass as this refusal.
        try {
            QuaFile::QuarantineFile(folder, source, L"T");
            ADD_FAILURE() << "quarantined " << source;
        } catch (const std::runtime_error& refused) {
            EXPECT_NE(std::string(refused.what()).find("lies in the quarantine folder"), std::string::npos)
                << refused.what();
        }
    }
    // Through a path of the folder that differs from the source's, too.
    EXPECT_THROW(QuaFile::QuarantineFile(Text::FromUtf8(root / "alias"), Narrow(item), L"T"), std::runtime_error);
    EXPECT_EQ(Entries(quarantine), before);
    EXPECT_EQ(QuaFile::ReadContent(item), ToBytes("an item\n"));
}

// The store's notices, recorded from its diagnostics sink.
class Notices {
public:
    Notices()
    {
        // The sink keeps a pointer to this object, so the destructor has to remove it before the
        // members go away, and copying is disabled.
        Diagnostics::SetSink([this](int level, const std::wstring& text) {
            std::lock_guard lock(mutex);
            lines.emplace_back(level, Text::ToUtf8(text));
        });
    }
    ~Notices() { Diagnostics::SetSink({}); }
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    // The lines of any level that hold the text.
    std::vector<std::pair<int, std::string>> About(const std::string& text)
    {
        // Takes the same lock as the sink, and returns copies, so the caller can read them while
        // further notices arrive.
        std::lock_guard lock(mutex);
        std::vector<std::pair<int, std::string>> found;
        for (const auto& line : lines) {
            if (line.second.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

TEST(AnUnlistedFile, IsToldOnceAtTheNoticeLevelWithItsNameAndReason)
{
    TempFolder root;
    const std::string quarantine = root.MakeFolder("quarantine", 0700);
    const std::wstring folder = Text::FromUtf8(quarantine);
    const std::wstring good = QuaFile::WriteItem(folder, ToBytes("listed\n"), "/srv/a", 0644, L"T", {});
    const std::string foreign = quarantine + "/foreign.qua";
    WriteFile(foreign, ToBytes("not an item"));
    // The bytes are those of a valid item, so its name is the only reason to leave it out.
    WriteFile(quarantine + "/not-utf8-\xff\\.qua", ReadFile(Narrow(good)), 0600);
    // Installed before the store exists, so that notices from its constructor are recorded too.
    Notices notices;
    Quarantine store(folder);

    store.Refresh();
    store.Refresh();
    // After two refreshes this is one more encounter with the file, by way of its path; still a
    // single notice is expected.
    store.AddFiles({Text::FromUtf8(foreign)}); // the watcher's path

    EXPECT_EQ(store.GetFileCount(), 1u);
    const auto aboutForeign = notices.About(foreign);
    ASSERT_EQ(aboutForeign.size(), 1u);
    EXPECT_EQ(aboutForeign[0].first, Diagnostics::NoticeLevel);
    EXPECT_NE(aboutForeign[0].second.find("not listed"), std::string::npos) << aboutForeign[0].second;
    EXPECT_NE(aboutForeign[0].second.find("no quarantine header"), std::string::npos) << aboutForeign[0].second;
    // The invalid byte as \xNN, the backslash doubled.
    const auto aboutNotUtf8 = notices.About(quarantine + "/not-utf8-\\xff\\\\.qua: its name is not valid UTF-8");
    ASSERT_EQ(aboutNotUtf8.size(), 1u) << notices.About("not-utf8").size();
    EXPECT_EQ(aboutNotUtf8[0].first, Diagnostics::NoticeLevel);

    // Gone and back again: told again, once.
    ASSERT_EQ(::unlink(foreign.c_str()), 0);
    // The store learns that the file is gone. After that the same name counts as new and may be
    // told again.
    store.RemoveFiles({Text::FromUtf8(foreign)});
    // An empty file this time, so the reason changes from a missing header to a truncated one,
    // which marks the second notice as a new one.
    WriteFile(foreign, {});
    store.Refresh();
    store.Refresh();
    const auto again = notices.About(foreign);
    // The recorder keeps the earlier lines: index 0 is the first notice and index 1 the one after
    // the file came back.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[1].second.find("truncated header"), std::string::npos) << again[1].second;
    // This file was there all along, so the later refreshes add nothing about it.
    EXPECT_EQ(notices.About("not-utf8").size(), 1u);
}

} // namespace
