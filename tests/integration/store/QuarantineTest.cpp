/*
 * Exercises the list that a store keeps of the items in one folder: its order, ranges, additions,
 * removals, deletes and use from several threads. The fixture writes real items with chosen times,
 * so the tests know the newest-first order in advance and compare names. Several tests change the
 * files behind the store's back by unlinking or renaming them, then call the store and check that
 * list and folder agree again. Parameterized cases cover position ranges and names that both
 * delete and add must refuse.
 */
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

class AQuarantine : public ::testing::Test {
protected:
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);

    // An item quarantined at the given time (seconds after an epoch of our own).
    std::wstring Item(std::int64_t time, const std::string& originalName = "f.bin")
    {
        QuaFile::WriteOptions options;
        // Only the offset decides the order: Item(5) gets 1700000005 and is listed after Item(9).
        options.timeStamp = NxTime::FromUnixSeconds(1'700'000'000 + time);
        options.durable = false;
        return QuaFile::WriteItem(folder, ToBytes("content of " + originalName), "/home/u/" + originalName, 0644, L"T",
                                  options);
    }

    static std::vector<std::wstring> Names(const IQuarantine::ItemList& items)
    {
        std::vector<std::wstring> names;
        for (const auto& item : items) {
            names.push_back(item->GetFilePath());
        }
        return names;
    }

    std::vector<std::wstring> All(Quarantine& store)
    {
        IQuarantine::ItemList items;
        // The last position is clamped to the list, so UINT_MAX asks for everything without
        // knowing the count.
        store.GetItems(0, UINT_MAX, items);
        return Names(items);
    }
};

TEST_F(AQuarantine, ListsNewestFirstAndEqualTimesByName)
{
    // Item names are random, so the three names with equal times are sorted here to learn the
    // order that the store has to give.
    std::vector<std::wstring> sameTime = {Item(5), Item(5), Item(5)};
    std::sort(sameTime.begin(), sameTime.end());
    std::wstring oldest = Item(1);
    std::wstring newest = Item(9);
    // No Refresh is called on this store: its first listing must already show the items that were
    // written before it was made.
    Quarantine store(folder);

    std::vector<std::wstring> expected = {newest, sameTime[0], sameTime[1], sameTime[2], oldest};
    EXPECT_EQ(All(store), expected);

    // Items noted one by one land in the same order.
    Quarantine empty(folder + L"/"); // a trailing separator names the same folder
    // The list is filled now, before middle exists, so the AddFiles call below is what has to
    // bring middle in.
    ASSERT_TRUE(empty.Refresh());
    std::wstring middle = Item(7);
    EXPECT_TRUE(empty.AddFiles({middle}));
    // Time 7 lies between the newest at 9 and the three at 5, hence index 1.
    expected.insert(expected.begin() + 1, middle);
    EXPECT_EQ(All(empty), expected);
}

// A request for the positions first to last in a list of five items, and the newest-first indexes
// that must come back.
struct Range {
    unsigned int first;
    unsigned int last;
    std::vector<int> positions;
};

class AnItemRange : public AQuarantine, public ::testing::WithParamInterface<Range> {};

TEST_P(AnItemRange, GivesZeroBasedPositionsWithTheLastIncludedAndClamped)
{
    std::vector<std::wstring> newestFirst;
    for (int i = 0; i < 5; ++i) {
        // Later items are newer, so each goes to the front: Item(4) ends at index 0 and Item(0) at
        // index 4.
        newestFirst.insert(newestFirst.begin(), Item(i));
    }
    Quarantine store(folder);

    IQuarantine::ItemList items;
    store.GetItems(GetParam().first, GetParam().last, items);

    std::vector<std::wstring> expected;
    for (int position : GetParam().positions) {
        expected.push_back(newestFirst[position]);
    }
    EXPECT_EQ(Names(items), expected);
}

// With five items, 2 to 99 is clamped to 2 to 4, 3 to 2 is empty because the first lies past the
// last, and 5 to 9 is empty because it starts behind the end. The UINT_MAX rows catch a count
// computed as last + 1, which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(Cases, AnItemRange,
                         ::testing::Values(Range{0, 4, {0, 1, 2, 3, 4}}, Range{1, 2, {1, 2}}, Range{3, 3, {3}},
                                           Range{0, 0, {0}}, Range{2, 99, {2, 3, 4}},
                                           Range{0, UINT_MAX, {0, 1, 2, 3, 4}}, Range{3, 2, {}}, Range{5, 9, {}},
                                           Range{7, 7, {}}, Range{UINT_MAX, 3, {}}, Range{UINT_MAX, UINT_MAX, {}}),
                         [](const auto& info) {
                             return "From" + std::to_string(info.param.first) + "To" + std::to_string(info.param.last);
                         });

TEST_F(AQuarantine, SkipsForeignTruncatedAndTemporaryFilesWhenRefreshing)
{
    std::wstring good = Item(1);
    std::wstring cut = Item(2);
    Bytes bytes = ReadFile(Narrow(cut));
    // Three bytes off the end leave the header whole, so the item has to be dropped for its
    // missing content.
    bytes.resize(bytes.size() - 3);
    WriteFile(Narrow(cut), bytes, 0600);
    WriteFile(quarantine + "/foreign.qua", ToBytes("not an item"));
    WriteFile(quarantine + "/empty.qua", {});
    // This file and the next hold the bytes of a valid item, so only their names can keep them out
    // of the list.
    WriteFile(quarantine + "/.0123.tmp", ReadFile(Narrow(good)), 0600);
    WriteFile(quarantine + "/copy.qua.bak", ReadFile(Narrow(good)), 0600);
    root.MakeFolder("quarantine/dir.qua");
    ASSERT_EQ(::symlink(Narrow(good).c_str(), (quarantine + "/link.qua").c_str()), 0);
    // Valid content again, but the name holds a byte that is not UTF-8 and would not survive the
    // conversion to a wide name.
    WriteFile(quarantine + "/unreadable\xff.qua", ReadFile(Narrow(good)), 0600);
    Quarantine store(folder);

    EXPECT_TRUE(store.Refresh());
    EXPECT_EQ(store.GetFileCount(), 1u);
    EXPECT_EQ(All(store), std::vector<std::wstring>{good});
}

TEST_F(AQuarantine, AnswersFalseForAFolderThatCannotBeListed)
{
    Quarantine store(Text::FromUtf8(root / "missing"));

    EXPECT_FALSE(store.Refresh());
    EXPECT_EQ(store.GetFileCount(), 0u);
}

// Names the store must refuse: each is set up by the fixture and must
// survive a delete untouched.
class AForeignName : public AQuarantine, public ::testing::WithParamInterface<const char*> {
protected:
    // The one valid item of each case, set by Make; it has to stay on disk and in the list
    // whatever is done with the refused name.
    std::wstring validTarget;
    std::wstring Make(const std::string& kind)
    {
        // Written for every kind. Both tests call Make before they build the store, so the store
        // starts with a count of 1.
        validTarget = Item(1, "target.bin");
        if (kind == "outside") {
            WriteFile(root / "passwd", ToBytes("root:x:0:0"));
            return Text::FromUtf8(root / "passwd");
        }
        if (kind == "outside.qua") {
            // A real item, but in the parent folder, reached through "..".
            std::string outside = root / "x.qua";
            WriteFile(outside, ReadFile(Narrow(validTarget)), 0600);
            return Text::FromUtf8(quarantine + "/../x.qua");
        }
        if (kind == "symlink") {
            std::string link = quarantine + "/x.qua";
            ::symlink(Narrow(validTarget).c_str(), link.c_str());
            // The target is a valid item in the same folder, which leaves the link itself as the
            // only ground for refusal.
            return Text::FromUtf8(link);
        }
        if (kind == "folder") {
            return Text::FromUtf8(root.MakeFolder("quarantine/y.qua"));
        }
        if (kind == "relative") {
            return Text::FromUtf8(Narrow(validTarget).substr(quarantine.size() + 1));
        }
        if (kind == "not .qua") {
            WriteFile(quarantine + "/notes.txt", ToBytes("x"));
            return Text::FromUtf8(quarantine + "/notes.txt");
        }
        if (kind == "subfolder") {
            std::string sub = root.MakeFolder("quarantine/sub");
            // A copy of a valid item: its depth below the folder is what must rule it out.
            WriteFile(sub + "/z.qua", ReadFile(Narrow(validTarget)), 0600);
            return Text::FromUtf8(sub + "/z.qua");
        }
        return L"";
    }
};

TEST_P(AForeignName, IsRefusedByDeleteAndTouchesNothing)
{
    std::wstring name = Make(GetParam());
    Quarantine store(folder);
    std::vector<std::string> before = Entries(quarantine);

    EXPECT_FALSE(store.DeleteFiles({name}));
    EXPECT_EQ(Entries(quarantine), before);
    EXPECT_EQ(store.GetFileCount(), 1u);
    // Only absolute names are looked up, since a relative one would be sought in the working
    // directory. Exists uses lstat, so in the symlink case it is the link itself that must still
    // be there.
    if (!name.empty() && name[0] == L'/') {
        EXPECT_TRUE(Exists(Narrow(name)));
    }
    EXPECT_TRUE(Exists(Narrow(validTarget)));
}

TEST_P(AForeignName, IsIgnoredByAdd)
{
    std::wstring name = Make(GetParam());
    Quarantine store(folder);
    ASSERT_EQ(store.GetFileCount(), 1u);

    EXPECT_FALSE(store.AddFiles({name}));
    EXPECT_EQ(All(store), std::vector<std::wstring>{validTarget});
}

INSTANTIATE_TEST_SUITE_P(Cases, AForeignName,
                         ::testing::Values("outside", "outside.qua", "symlink", "folder", "relative", "not .qua",
                                           "subfolder", "empty"),
                         [](const auto& info) {
                             // Labels hold spaces and dots, which test names may not: "not .qua"
                             // becomes "not__qua".
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(AQuarantine, DeletesTheValidNamesOfAMixAndAnswersFalse)
{
    std::wstring a = Item(1), b = Item(2), c = Item(3);
    WriteFile(root / "passwd", ToBytes("keep me"));
    Quarantine store(folder);

    // The refused name stands between two valid ones: the answer turns false for the whole call,
    // yet c must still be deleted, so the work may not stop at the first refusal.
    EXPECT_FALSE(store.DeleteFiles({a, Text::FromUtf8(root / "passwd"), c}));

    EXPECT_FALSE(Exists(Narrow(a)));
    EXPECT_FALSE(Exists(Narrow(c)));
    EXPECT_TRUE(Exists(root / "passwd"));
    EXPECT_EQ(All(store), std::vector<std::wstring>{b});
}

TEST_F(AQuarantine, CountsAnItemThatIsAlreadyGoneAsDeleted)
{
    std::wstring a = Item(1), b = Item(2);
    Quarantine store(folder);
    ::unlink(Narrow(a).c_str());

    EXPECT_TRUE(store.DeleteFiles({a, b}));
    EXPECT_EQ(store.GetFileCount(), 0u);
    EXPECT_TRUE(Entries(quarantine).empty());
}

TEST_F(AQuarantine, DeletesAllItemsButTheKeptOnesAndLeavesOtherEntries)
{
    std::wstring a = Item(1), b = Item(2), c = Item(3);
    root.MakeFolder("quarantine/dir.qua");
    WriteFile(quarantine + "/notes.txt", ToBytes("x"));
    Quarantine store(folder);

    // A kept name that matches no item, such as /etc/passwd, does not turn the answer to false.
    EXPECT_TRUE(store.DeleteAllFilesExcept({b, L"/etc/passwd"}));
    EXPECT_EQ(All(store), std::vector<std::wstring>{b});
    std::vector<std::string> left{Narrow(b).substr(quarantine.size() + 1), "dir.qua", "notes.txt"};
    std::sort(left.begin(), left.end()); // item names are random
    EXPECT_EQ(Entries(quarantine), left);

    // True although two entries stay behind: what is not an item does not count as a failed
    // delete.
    EXPECT_TRUE(store.DeleteAllFiles());
    EXPECT_EQ(store.GetFileCount(), 0u);
    EXPECT_EQ(Entries(quarantine), (std::vector<std::string>{"dir.qua", "notes.txt"}));
}

TEST_F(AQuarantine, ForgetsRemovedNamesOnlyWhenTheirFilesLeft)
{
    std::wstring a = Item(1), b = Item(2);
    Quarantine store(folder);
    ::unlink(Narrow(a).c_str());

    // Unlike DeleteFiles, this call leaves the disk alone and only drops list entries. It looks at
    // each file first, so b stays listed because its file is still there.
    store.RemoveFiles({a, b});

    EXPECT_EQ(All(store), std::vector<std::wstring>{b});
}

// Listing, adding and re-checking read the files; none of them may write
// their inodes (an access time older than the change time would be moved).
TEST_F(AQuarantine, LeavesTheAccessTimesOfItsFilesAsTheyWere)
{
    std::wstring name = Item(1);
    const std::string path = Narrow(name);
    // The access time is set to second 1000, which a read that updates it would replace with the
    // current time. UTIME_OMIT leaves the modification time as it is.
    const struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Quarantine store(folder);

    ASSERT_EQ(store.GetFileCount(), 1u);
    EXPECT_TRUE(store.AddFiles({name}));
    // The file is still there, so this check reads it and must keep the name, as the last
    // expectation confirms.
    store.RemoveFiles({name});

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(All(store), std::vector<std::wstring>{name});
}

// A removal checks the files without holding the list; an item whose file
// came back and was added meanwhile must stay listed.
TEST_F(AQuarantine, KeepsItemsThatCameBackWhileTheirRemovalWasChecked)
{
    std::vector<std::wstring> names;
    for (int i = 0; i < 32; ++i) {
        names.push_back(Item(i));
    }
    Quarantine store(folder);
    ASSERT_EQ(store.GetFileCount(), names.size());
    // Nothing forces the removal and the additions to overlap; the scheduler decides, so many
    // rounds give the race many chances to occur.
    for (int round = 0; round < 100; ++round) {
        for (const auto& name : names) {
            const std::string path = Narrow(name);
            // Under the ".away" name the file is gone for the store, so the removal has a reason
            // to drop the entry.
            std::rename(path.c_str(), (path + ".away").c_str());
        }
        std::thread remover([&] { store.RemoveFiles(names); });
        // Each file comes back and is added while the removal may still be
        // checking the later names.
        for (const auto& name : names) {
            const std::string path = Narrow(name);
            std::rename((path + ".away").c_str(), path.c_str());
            store.AddFiles({name});
        }
        // Joined in every round, before the count is read and before the next round renames the
        // files again.
        remover.join();
        // By now each file is back and was added after its return, so all 32 must be listed
        // however the two threads interleaved.
        ASSERT_EQ(store.GetFileCount(), names.size()) << "round " << round;
    }
}

TEST_F(AQuarantine, QuarantinesAFileAndListsTheNewItem)
{
    std::wstring old = Item(1);
    Quarantine store(folder);
    ASSERT_EQ(store.GetFileCount(), 1u);
    const std::string source = root / "fresh.exe";
    WriteFile(source, ToBytes("MZ fresh"), 0755);

    std::wstring name = store.QuarantineFile(source, L"Threat");

    EXPECT_FALSE(Exists(source));
    // The new item carries the current time, which is later than the fixture's base of 1700000000
    // plus 1, so it comes first.
    EXPECT_EQ(All(store), (std::vector<std::wstring>{name, old}));
    // The first call took the source away, so quarantining the same path again must throw.
    EXPECT_THROW(store.QuarantineFile(source, L"Threat"), std::runtime_error);
}

TEST_F(AQuarantine, ServesReadersWhileItemsComeAndGo)
{
    // These 20 files are never renamed or removed, so a reader must find at least 20 items at any
    // moment, whatever the other threads do.
    std::vector<std::wstring> fixed;
    for (int i = 0; i < 20; ++i) {
        fixed.push_back(Item(i));
    }
    std::vector<std::wstring> moving;
    for (int i = 0; i < 20; ++i) {
        moving.push_back(Item(100 + i));
    }
    Quarantine store(folder);
    ASSERT_EQ(store.GetFileCount(), 40u);
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                IQuarantine::ItemList items;
                // Position 49 lies behind the last possible one, 39, so each read covers the whole
                // list.
                store.GetItems(0, 49, items);
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // Within one answer a newer item may never follow an older one; equal times
                    // are no fault.
                    if (!items[i] || (i > 0 && items[i - 1]->GetTimeStamp() < items[i]->GetTimeStamp())) {
                        // The readers only count, and the main thread checks the total once they
                        // are joined.
                        ++faults;
                    }
                }
                if (items.size() < 20 || store.GetFileCount() < 20) {
                    ++faults;
                }
            }
        });
    }
    std::thread refresher([&] {
        for (int i = 0; i < 10; ++i) {
            store.Refresh();
        }
    });
    for (int round = 0; round < 30; ++round) {
        // Even rounds take the first ten moving items and odd rounds the last ten: round 3 gives 3
        // % 2 * 10 = 10, so indexes 10 to 19.
        std::vector<std::wstring> half(moving.begin() + (round % 2) * 10, moving.begin() + (round % 2) * 10 + 10);
        for (const auto& name : half) {
            std::string path = Narrow(name);
            std::rename(path.c_str(), (path + ".away").c_str());
        }
        // The files must be renamed away before this call, since names whose files are present
        // would stay listed.
        store.RemoveFiles(half);
        for (const auto& name : half) {
            std::string path = Narrow(name);
            std::rename((path + ".away").c_str(), path.c_str());
        }
        // The files are back under their own names before this call, because AddFiles has to read
        // them.
        store.AddFiles(half);
    }
    // The readers are stopped only after the refresher and the moving rounds have ended, so they
    // run beside every change.
    refresher.join();
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(faults.load(), 0);
    // Counted before the last Refresh on purpose: the overlapping calls themselves must have left
    // all 40 items listed, without a new scan to make up for a lost one.
    EXPECT_EQ(store.GetFileCount(), 40u);
    ASSERT_TRUE(store.Refresh());
    EXPECT_EQ(store.GetFileCount(), 40u);
}

} // namespace
