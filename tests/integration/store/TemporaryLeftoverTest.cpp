/*
 * Plants one entry in a quarantine folder that already holds a real item, opens a new store on the
 * folder, lists it once and checks whether the entry is gone. Each table row gives the entry's
 * name, a function that creates it and the expected result. The rows that expect removal are old,
 * unlocked regular files named with a dot, 32 lower case hex digits, optionally a dot and eight
 * more, and ".tmp". The other rows each break at least one of those conditions and must survive.
 * In every row the real item is the only one listed, and a file beside the folder keeps its
 * content.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

const std::string Id = "0123456789abcdef0123456789abcdef";

// One entry in the quarantine folder, as a killed writer (or anything else)
// may leave it; the first listing of a new store removes it or leaves it.
struct Leftover {
    const char* what;
    std::string name;
    // Makes the entry at path; outside is a file beside the folder.
    std::function<void(const std::string& path, const std::string& outside)> make;
    bool removed;
};

void PrintTo(const Leftover& leftover, std::ostream* out)
{
    *out << leftover.what;
}

void OldFile(const std::string& path, const std::string&)
{
    WriteFile(path, ToBytes("half an item"), 0600);
    // Writing sets the modification time to now, so the ageing has to come last.
    MakeOld(path);
}

class ALeftover : public ::testing::Test, public ::testing::WithParamInterface<Leftover> {
protected:
    // The members are initialised in this order, each from the one before it, so they cannot be
    // reordered.
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);
};

TEST_P(ALeftover, IsRemovedByTheFirstListingOnlyWhenItIsTheWritersStaleTemporaryFile)
{
    const std::wstring item = QuaFile::WriteItem(folder, ToBytes("x"), "/home/u/f", 0644, L"T");
    const std::string outside = root / "outside";
    WriteFile(outside, ToBytes("not the store's"));
    const std::string path = quarantine + "/" + GetParam().name;
    // An ASSERT that fails inside make returns from that function only; the rest of this test
    // still runs, and the test is reported as failed.
    GetParam().make(path, outside);
    // A writer holds a lock on its temporary file while it writes.
    int held = -1;
    // The row's text switches the lock on, so a row whose text stops starting with "locked" would
    // no longer test it.
    if (std::string(GetParam().what).starts_with("locked")) {
        // flock belongs to the open file description, so this lock also conflicts with a
        // descriptor opened separately in the same process.
        held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    Quarantine store(folder);

    IQuarantine::ItemList items;
    store.GetItems(0, UINT_MAX, items);

    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->GetFilePath(), item);
    EXPECT_EQ(Exists(path), !GetParam().removed);
    EXPECT_EQ(ReadFile(outside), ToBytes("not the store's"));
    if (held >= 0) {
        ::close(held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ALeftover,
    ::testing::Values(Leftover{"stale new item", "." + Id + ".tmp", OldFile, true},
                      Leftover{"stale rewrite of an earlier version", "." + Id + ".89abcdef.tmp", OldFile, true},
                      Leftover{"fresh", "." + Id + ".tmp",
                               [](const std::string& path, const std::string&) {
                                   WriteFile(path, ToBytes("being written"), 0600);
                               },
                               false},
                      Leftover{"locked while old", "." + Id + ".tmp", OldFile, false},
                      Leftover{"short hex", ".0123.tmp", OldFile, false},
                      Leftover{"upper case hex", ".0123456789ABCDEF0123456789ABCDEF.tmp", OldFile, false},
                      Leftover{"no leading dot", Id + ".tmp", OldFile, false},
                      Leftover{"other ending", "." + Id + ".temp", OldFile, false},
                      Leftover{"folder", "." + Id + ".tmp",
                               [](const std::string& path, const std::string&) {
                                   ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                                   MakeOld(path);
                               },
                               false},
                      Leftover{"symbolic link", "." + Id + ".tmp",
                               [](const std::string& path, const std::string& outside) {
                                   ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
                                   // The target is aged too, so that its being fresh cannot be
                                   // what saves the link.
                                   MakeOld(outside);
                                   MakeOld(path);
                               },
                               false},
                      Leftover{"hard link to a file outside", "." + Id + ".tmp",
                               [](const std::string& path, const std::string& outside) {
                                   ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
                                   MakeOld(path);
                               },
                               false}),
    [](const auto& info) { return TestName(info.param.what); });

} // namespace
