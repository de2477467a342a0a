/*
 * Rescans small items in a real quarantine folder and checks what each rescan leaves behind: the
 * clean flag in the item's file and in the store's list, the rescan record, the content and the
 * number of files. The fixture opens the store on an empty folder, and the tests then write items
 * straight into that folder, each with a chosen starting flag. Where a test must show that a
 * verdict was recorded, the item starts with the opposite flag, so that a rescan that did nothing
 * would fail the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Ostrel/Diagnostics.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuaItemReader.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

class ARescan : public ::testing::Test {
protected:
    // The order of these members matters: each is built from the one before it, down to the store,
    // and the store is destroyed before the folder it works in.
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);
    // The engine has only the product's test signatures here.
    static ScanLimits TestSignatureOnly()
    {
        ScanLimits limits;
        // Without this a harmless item could not come back clean on a machine that has no virus
        // database.
        limits.testSignatureOnly = true;
        return limits;
    }
    Quarantine store{folder, TestSignatureOnly()};

    // Writes the file without going through the store. The flag is only the state the item starts
    // in, not a verdict, so a virus can start as clean.
    std::shared_ptr<QuarantineItem> Item(const std::string& content, bool clean)
    {
        QuaFile::WriteOptions options;
        options.clean = clean;
        return Quarantine::GetQuarantineFileInfo(
            QuaFile::WriteItem(folder, ToBytes(content), "/home/u/file", 0644, L"T", options));
    }

    // False for an item missing from the list as well as for one listed as not clean, so a false
    // result says nothing about presence; the file count covers that.
    bool ListedClean(const std::wstring& name)
    {
        IQuarantine::ItemList items;
        store.GetItems(0, 100, items);
        auto found =
            std::find_if(items.begin(), items.end(), [&](const auto& item) { return item->GetFilePath() == name; });
        return found != items.end() && (*found)->IsClean();
    }
};

TEST_F(ARescan, RecordsTheNewCleanFlagsOnDiskAndInTheList)
{
    auto virus = Item(TestVirusText(), true);
    auto harmless = Item("just some harmless text\n", false);
    ASSERT_EQ(store.GetFileCount(), 2u);

    // The null entry sits in the middle on purpose: it must neither fail the call nor keep the
    // harmless item behind it from being rescanned.
    EXPECT_TRUE(store.RescanFiles({virus, nullptr, harmless}));

    EXPECT_FALSE(QuaFile::ReadInfo(virus->GetFilePath()).IsClean());
    EXPECT_TRUE(QuaFile::ReadInfo(harmless->GetFilePath()).IsClean());
    EXPECT_FALSE(ListedClean(virus->GetFilePath()));
    EXPECT_TRUE(ListedClean(harmless->GetFilePath()));
    // Rewritten in place: same names, same content, no leftovers.
    EXPECT_EQ(store.GetFileCount(), 2u);
    EXPECT_EQ(Entries(quarantine).size(), 2u);
    EXPECT_EQ(QuaFile::ReadContent(virus->GetFilePath()), ToBytes(TestVirusText()));
    // The 0644 given to Item belongs to the original file; the stored file is for its owner alone,
    // also after the rewrite.
    EXPECT_EQ(ModeOf(Narrow(virus->GetFilePath())), 0600u);
}

// What the item's file says of its last rescan.
std::optional<QuaFile::RescanRecord> LastRescan(const std::wstring& folder, const std::shared_ptr<QuarantineItem>& item)
{
    return QuaItemReader(folder, item->GetFilePath()).LastRescan();
}

TEST_F(ARescan, KeepsEachVerdictWithTheItemAndLogsTheDetection)
{
    std::mutex mutex;
    std::vector<std::pair<int, std::wstring>> logged;
    // The sink refers to local variables, so it is replaced right after the rescan, before an
    // ASSERT can leave the test and before the log is read without the lock.
    Diagnostics::SetSink([&](int level, const std::wstring& text) {
        std::lock_guard lock(mutex);
        logged.emplace_back(level, text);
    });
    auto virus = Item("prefix " + TestVirusText(), false);
    auto harmless = Item("harmless", true);
    auto untouched = Item("never rescanned", false);
    const std::int64_t before = NxTime::Now().ToUnixSeconds();

    EXPECT_TRUE(store.RescanFiles({virus, harmless}));
    Diagnostics::SetSink({});

    const auto infected = LastRescan(folder, virus);
    ASSERT_TRUE(infected);
    EXPECT_EQ(infected->result, QuaFile::RescanRecord::Result::Infected);
    EXPECT_NE(infected->detection.find("Corvisk.Test.EICAR"), std::string::npos) << infected->detection;
    EXPECT_TRUE(infected->failure.empty());
    // Both bounds are inclusive because times are compared in whole seconds and the rescan can
    // finish within the second it began.
    EXPECT_GE(infected->time.ToUnixSeconds(), before);
    EXPECT_LE(infected->time.ToUnixSeconds(), NxTime::Now().ToUnixSeconds());
    // Only the project's test signature is loaded here: it has no version.
    EXPECT_EQ(infected->databaseVersion, 0u);
    const auto clean = LastRescan(folder, harmless);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->result, QuaFile::RescanRecord::Result::Clean);
    EXPECT_TRUE(clean->detection.empty());
    // An unchanged flag is rewritten too, and the item stays as it was otherwise.
    EXPECT_TRUE(QuaFile::ReadInfo(harmless->GetFilePath()).IsClean());
    EXPECT_EQ(QuaFile::ReadContent(harmless->GetFilePath()), ToBytes("harmless"));
    EXPECT_FALSE(LastRescan(folder, untouched));
    EXPECT_EQ(Entries(quarantine).size(), 3u);

    // One and the same log entry must name both the stored file and the detection.
    const auto found = std::find_if(logged.begin(), logged.end(), [&](const auto& entry) {
        return entry.second.find(virus->GetFilePath()) != std::wstring::npos &&
               entry.second.find(Text::FromUtf8(infected->detection)) != std::wstring::npos;
    });
    ASSERT_NE(found, logged.end());
    EXPECT_EQ(found->first, 2);
}

TEST_F(ARescan, KeepsAnInfectedItemNotClean)
{
    auto virus = Item("prefix " + TestVirusText(), false);

    EXPECT_TRUE(store.RescanFiles({virus}));
    EXPECT_FALSE(QuaFile::ReadInfo(virus->GetFilePath()).IsClean());
    // The stored file itself stays undetectable.
    Bytes raw = ReadFile(Narrow(virus->GetFilePath()));
    // Searched after the rescan, so the check covers the file as the rescan left it.
    Bytes text = ToBytes(TestVirusText());
    EXPECT_EQ(std::search(raw.begin(), raw.end(), text.begin(), text.end()), raw.end());
}

TEST_F(ARescan, RefusesItemsOfAnotherFolderAndDamagedItems)
{
    TempFolder other;
    auto foreign =
        Quarantine::GetQuarantineFileInfo(QuaFile::WriteItem(other.Wide(), ToBytes("x"), "/a/b", 0644, L"T"));
    auto damaged = Item("harmless", false);
    Bytes raw = ReadFile(Narrow(damaged->GetFilePath()));
    // Flipping one bit of the last byte keeps the size and leaves the metadata readable, so the
    // damage shows up as a checksum failure and the record can still be written.
    raw.back() ^= 0x01;
    WriteFile(Narrow(damaged->GetFilePath()), raw, 0600);
    auto good = Item("harmless", false);

    // The good item comes last: one refused item makes the whole call return false, but the items
    // after it are still rescanned.
    EXPECT_FALSE(store.RescanFiles({foreign, damaged, good}));

    EXPECT_FALSE(QuaFile::ReadInfo(foreign->GetFilePath()).IsClean());
    EXPECT_FALSE(QuaFile::ReadInfo(damaged->GetFilePath()).IsClean());
    EXPECT_TRUE(QuaFile::ReadInfo(good->GetFilePath()).IsClean());
    // The damaged item's failure is kept with it; its flag stays.
    const auto failed = LastRescan(folder, damaged);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, QuaFile::RescanRecord::Result::Failed);
    EXPECT_NE(failed->failure.find("SHA-256"), std::string::npos) << failed->failure;
    // Unlike the damaged item, the foreign one gets no failure record: the store writes nothing
    // about it.
    EXPECT_FALSE(LastRescan(other.Wide(), foreign));
}

TEST_F(ARescan, SharesOneEngineAcrossConcurrentCallers)
{
    std::vector<std::shared_ptr<QuarantineItem>> items;
    for (int i = 0; i < 4; ++i) {
        // Even items are viruses that start as clean, odd ones harmless texts that start as not
        // clean, so all four flags must flip: item 0 goes from true to false, item 1 from false to
        // true.
        items.push_back(Item(i % 2 == 0 ? TestVirusText() : "clean " + std::to_string(i), i % 2 == 0));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& item : items) {
        threads.emplace_back([&, item] {
            // Each thread opens its own store on the shared folder and rescans a different item,
            // so no two threads rewrite the same file.
            Quarantine own(folder, TestSignatureOnly());
            if (!own.RescanFiles({item})) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(failures.load(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(QuaFile::ReadInfo(items[i]->GetFilePath()).IsClean(), i % 2 == 1) << i;
    }
}

} // namespace
