#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

class ARescan : public ::testing::Test {
protected:
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);
    // The engine has only the product's test signatures here.
    static ScanLimits TestSignatureOnly()
    {
        ScanLimits limits;
        limits.testSignatureOnly = true;
        return limits;
    }
    Quarantine store{folder, TestSignatureOnly()};

    std::shared_ptr<QuarantineItem> Item(const std::string& content, bool clean)
    {
        QuaFile::WriteOptions options;
        options.clean = clean;
        return Quarantine::GetQuarantineFileInfo(
            QuaFile::WriteItem(folder, ToBytes(content), "/home/u/file", 0644, L"T", options));
    }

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

    EXPECT_TRUE(store.RescanFiles({virus, nullptr, harmless}));

    EXPECT_FALSE(QuaFile::ReadInfo(virus->GetFilePath()).IsClean());
    EXPECT_TRUE(QuaFile::ReadInfo(harmless->GetFilePath()).IsClean());
    EXPECT_FALSE(ListedClean(virus->GetFilePath()));
    EXPECT_TRUE(ListedClean(harmless->GetFilePath()));
    // Rewritten in place: same names, same content, no leftovers.
    EXPECT_EQ(store.GetFileCount(), 2u);
    EXPECT_EQ(Entries(quarantine).size(), 2u);
    EXPECT_EQ(QuaFile::ReadContent(virus->GetFilePath()), ToBytes(TestVirusText()));
    EXPECT_EQ(ModeOf(Narrow(virus->GetFilePath())), 0600u);
}

TEST_F(ARescan, KeepsAnInfectedItemNotClean)
{
    auto virus = Item("prefix " + TestVirusText(), false);

    EXPECT_TRUE(store.RescanFiles({virus}));
    EXPECT_FALSE(QuaFile::ReadInfo(virus->GetFilePath()).IsClean());
    // The stored file itself stays undetectable.
    Bytes raw = ReadFile(Narrow(virus->GetFilePath()));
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
    raw.back() ^= 0x01;
    WriteFile(Narrow(damaged->GetFilePath()), raw, 0600);
    auto good = Item("harmless", false);

    EXPECT_FALSE(store.RescanFiles({foreign, damaged, good}));

    EXPECT_FALSE(QuaFile::ReadInfo(foreign->GetFilePath()).IsClean());
    EXPECT_FALSE(QuaFile::ReadInfo(damaged->GetFilePath()).IsClean());
    EXPECT_TRUE(QuaFile::ReadInfo(good->GetFilePath()).IsClean());
}

TEST_F(ARescan, SharesOneEngineAcrossConcurrentCallers)
{
    std::vector<std::shared_ptr<QuarantineItem>> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(Item(i % 2 == 0 ? TestVirusText() : "clean " + std::to_string(i), i % 2 == 0));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& item : items) {
        threads.emplace_back([&, item] {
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
