/*
 * Checks what a restore does when something is already at the target or beside it. One test
 * repeats a restore that half succeeded; the two parameterised ones take a case from a table, let
 * its make function set up the file system, run RestoreFiles and compare the outcome with the flag
 * in the case. The items come from the shared fixture with its content of 70015 bytes, and they
 * stay in the store after a restore until DeleteFiles removes them. Cases that give a file to
 * another user are skipped unless the test runs as root.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "integration/restore/RestoreFixture.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

class ARetriedRestore : public RestoreFixture {};

// A restore of two items that stopped half way (one target was taken) is
// finished by a retry once the way is clear, and both items may then go.
TEST_F(ARetriedRestore, FinishesWhatAPartialRestoreLeft)
{
    // Blocks only the first item; the second is still written, which the checks below confirm.
    WriteFile(root / "a", ToBytes("in the way"));
    auto a = Item(root / "a");
    auto b = Item(root / "b");
    ASSERT_FALSE(store.RestoreFiles({a, b}));
    ASSERT_EQ(ReadFile(root / "b"), content);
    ::unlink((root / "a").c_str());

    // The second target already holds the right bytes, so the retry counts it as done and not as
    // blocked.
    EXPECT_TRUE(store.RestoreFiles({a, b}));

    EXPECT_EQ(ReadFile(root / "a"), content);
    EXPECT_EQ(ReadFile(root / "b"), content);
    EXPECT_TRUE(store.DeleteFiles({a->GetFilePath(), b->GetFilePath()}));
    EXPECT_EQ(store.GetFileCount(), 0u);
}

// What a retry finds at the target. Only a regular file of the item's exact
// content (and of the owner a restore gives it) counts as restored; anything
// else still blocks the restore and stays exactly as it was.
struct AtTarget {
    const char* what;
    // Sets up the target; the second path is for a case that needs one more file. A function that
    // takes the Bytes by value edits its own copy.
    std::function<void(const std::string& target, const std::string& elsewhere, const Bytes& content)> make;
    bool restored;
    bool needsRoot = false;
};

// GoogleTest finds this by its name and prints the case's text instead of the raw bytes of the
// struct.
void PrintTo(const AtTarget& atTarget, std::ostream* out)
{
    *out << atTarget.what;
}

class ARestoreRetriedOver : public RestoreFixture, public ::testing::WithParamInterface<AtTarget> {};

TEST_P(ARestoreRetriedOver, SucceedsOnlyOverTheExactContentAndTouchesNothing)
{
    if (GetParam().needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const std::string target = root / "target";
    const std::string elsewhere = root / "elsewhere";
    auto item = Item(target);
    GetParam().make(target, elsewhere, content);
    struct stat before {};
    // lstat looks at a link itself; stat would follow it and compare the file behind it.
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    // Only a regular file is read: opening the named pipe would block until a writer came, and a
    // folder has no bytes to read.
    const Bytes bytesBefore = S_ISREG(before.st_mode) ? ReadFile(target) : Bytes{};

    EXPECT_EQ(store.RestoreFiles({item}), GetParam().restored);

    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    // A replacement by rename would bring another inode even with the same bytes, and a rewrite in
    // place would move the modification time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(ReadFile(target), bytesBefore);
    }
    // The quarantine folder and the target make two, the link's destination a third; a leftover
    // temporary file would raise the count.
    EXPECT_EQ(Entries(root.Path()).size(), Exists(elsewhere) ? 3u : 2u);
    if (GetParam().restored) {
        EXPECT_TRUE(store.DeleteFiles({item->GetFilePath()}));
        EXPECT_EQ(store.GetFileCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ARestoreRetriedOver,
    ::testing::Values(
        AtTarget{"the exact content", [](const auto& t, const auto&, const Bytes& c) { WriteFile(t, c, 0640); }, true},
        AtTarget{"other content of the same size",
                 [](const auto& t, const auto&, Bytes c) {
                     // Flips one bit at index 35007 of 70015, so neither the size nor the first or
                     // last bytes give the difference away.
                     c[c.size() / 2] ^= 1;
                     WriteFile(t, c);
                 },
                 false},
        AtTarget{"the content and a byte more",
                 [](const auto& t, const auto&, Bytes c) {
                     // The whole of the item's content matches here, so comparing only that many
                     // bytes would accept the file.
                     c.push_back(0);
                     WriteFile(t, c);
                 },
                 false},
        AtTarget{"the content but its last byte",
                 [](const auto& t, const auto&, Bytes c) {
                     c.pop_back();
                     WriteFile(t, c);
                 },
                 false},
        AtTarget{"an empty file", [](const auto& t, const auto&, const Bytes&) { WriteFile(t, {}); }, false},
        AtTarget{"a symbolic link to the exact content",
                 [](const auto& t, const auto& e, const Bytes& c) {
                     WriteFile(e, c, 0640);
                     // The bytes behind the link are right, so the refusal must come from the link
                     // itself.
                     ASSERT_EQ(::symlink(e.c_str(), t.c_str()), 0);
                 },
                 false},
        AtTarget{"a folder", [](const auto& t, const auto&, const Bytes&) { ASSERT_EQ(::mkdir(t.c_str(), 0700), 0); },
                 false},
        AtTarget{"a named pipe",
                 [](const auto& t, const auto&, const Bytes&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }, false},
        AtTarget{"the exact content of another user",
                 [](const auto& t, const auto&, const Bytes& c) {
                     WriteFile(t, c, 0640);
                     // Bytes and mode match the item; only the owner differs.
                     ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
                 },
                 false, true}),
    [](const auto& info) { return TestName(info.param.what); });

// An entry beside the target, as a killed restore (or anything else) may
// leave it; the next restore of that target removes only its own stale
// temporary files.
struct Beside {
    const char* what;
    std::string name;
    std::function<void(const std::string& path)> make;
    bool removed;
    bool needsRoot = false;
};

void PrintTo(const Beside& beside, std::ostream* out)
{
    *out << beside.what;
}

void StaleFile(const std::string& path)
{
    WriteFile(path, ToBytes("half a restore"), 0600);
    // Comes after the write, which would make the file new again.
    MakeOld(path);
}

class AnEntryBesideTheTarget : public RestoreFixture, public ::testing::WithParamInterface<Beside> {};

TEST_P(AnEntryBesideTheTarget, IsRemovedByTheNextRestoreOnlyWhenItIsAStaleTemporaryFileOfIt)
{
    if (GetParam().needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const std::string home = root.MakeFolder("home");
    const std::string path = home + "/" + GetParam().name;
    GetParam().make(path);
    // A restore that runs holds a lock on its temporary file.
    int held = -1;
    // The case is picked by the start of its text, so rewording it would drop the lock. flock
    // belongs to the open file description, so a restore in this same process still meets the lock
    // when it opens the file itself.
    if (std::string(GetParam().what).starts_with("locked")) {
        held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }

    EXPECT_TRUE(store.RestoreFiles({Item(home + "/file.bin")}));

    EXPECT_EQ(ReadFile(home + "/file.bin"), content);
    EXPECT_EQ(Exists(path), !GetParam().removed);
    // Closing drops the lock, so it has to wait until the restore and the checks are over.
    if (held >= 0) {
        ::close(held);
    }
}

// The name that is removed is a dot, the target's name, a dot, twelve hex digits and ".restoring".
// The other cases depart from the first in one point: age, lock, target name, suffix, leading dot,
// file type or owner. For the target file.bin the suffix 0123456789ab fits, while 0123 is too
// short and 0123456789xy has letters beyond f.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnEntryBesideTheTarget,
    ::testing::Values(Beside{"stale temporary file", ".file.bin.0123456789ab.restoring", StaleFile, true},
                      Beside{"fresh temporary file", ".file.bin.0123456789ab.restoring",
                             [](const std::string& path) { WriteFile(path, ToBytes("being written"), 0600); }, false},
                      Beside{"locked stale temporary file", ".file.bin.0123456789ab.restoring", StaleFile, false},
                      Beside{"of another target", ".other.bin.0123456789ab.restoring", StaleFile, false},
                      Beside{"suffix not hex", ".file.bin.0123456789xy.restoring", StaleFile, false},
                      Beside{"short suffix", ".file.bin.0123.restoring", StaleFile, false},
                      Beside{"no leading dot", "file.bin.0123456789ab.restoring", StaleFile, false},
                      Beside{"symbolic link", ".file.bin.0123456789ab.restoring",
                             [](const std::string& path) {
                                 ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
                                 MakeOld(path);
                             },
                             false},
                      Beside{"folder", ".file.bin.0123456789ab.restoring",
                             [](const std::string& path) {
                                 ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                                 MakeOld(path);
                             },
                             false},
                      Beside{"of another user", ".file.bin.0123456789ab.restoring",
                             [](const std::string& path) {
                                 StaleFile(path);
                                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                             },
                             false, true}),
    [](const auto& info) { return TestName(info.param.what); });

} // namespace
