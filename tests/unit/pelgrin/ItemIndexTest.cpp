// The store's block list against a plain sorted list: after any mix of
// batch loads, insertions (new names and replaced ones), removals and
// removals of unknown names, both give the same order, ranges and count,
// across block splits and emptied blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ItemIndex.h"

using namespace Nimbex::Utilities;

namespace {

using ItemPtr = std::shared_ptr<QuarantineItem>;

// The folder the items share, or none (each item then has its own).
std::shared_ptr<const std::wstring> shared;

ItemPtr Item(int name, int time)
{
    QuarantineItem::Fields fields;
    fields.filePath = L"/q/" + std::to_wstring(name) + L".qua";
    fields.timeStamp = NxTime::FromUnixSeconds(time);
    return std::make_shared<QuarantineItem>(fields, shared);
}

// The reference: every item by name, sorted when asked.
std::vector<std::wstring> Expected(const std::map<std::wstring, ItemPtr>& items)
{
    std::vector<ItemPtr> list;
    for (const auto& [name, item] : items) {
        list.push_back(item);
    }
    std::sort(list.begin(), list.end(), [](const ItemPtr& a, const ItemPtr& b) { return ItemIndex::Before(*a, *b); });
    std::vector<std::wstring> names;
    for (const auto& item : list) {
        names.push_back(item->GetFilePath());
    }
    return names;
}

std::vector<std::wstring> Range(const ItemIndex& index, std::size_t first, std::size_t last)
{
    std::vector<ItemPtr> out;
    index.CopyRange(first, last, out);
    std::vector<std::wstring> names;
    for (const auto& item : out) {
        names.push_back(item->GetFilePath());
    }
    return names;
}

void ExpectSame(const ItemIndex& index, const std::map<std::wstring, ItemPtr>& reference, std::mt19937& random)
{
    const auto expected = Expected(reference);
    ASSERT_EQ(index.Size(), expected.size());
    if (expected.empty()) {
        return;
    }
    ASSERT_EQ(Range(index, 0, expected.size() - 1), expected);
    for (int i = 0; i < 20; ++i) {
        const std::size_t first = random() % expected.size();
        const std::size_t last = first + random() % (expected.size() - first);
        ASSERT_EQ(Range(index, first, last),
                  std::vector<std::wstring>(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                            expected.begin() + static_cast<std::ptrdiff_t>(last) + 1));
    }
}

// Items of the index's folder are placed by their keys, others through
// the items themselves: both must keep the same order.
class AnItemIndex : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { shared = GetParam() ? std::make_shared<const std::wstring>(L"/q") : nullptr; }
    void TearDown() override { shared = nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Folders, AnItemIndex, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "OfTheItemsFolder" : "OfNoFolder";
});

TEST_P(AnItemIndex, KeepsTheListOrderThroughBatchesOfChanges)
{
    std::mt19937 random(7);
    ItemIndex index(shared);
    std::map<std::wstring, ItemPtr> reference;
    // A loaded list of many blocks, with many items per second (ties by name).
    std::vector<ItemPtr> loaded;
    for (int name = 0; name < 3000; ++name) {
        loaded.push_back(Item(name, static_cast<int>(random() % 40)));
        reference[loaded.back()->GetFilePath()] = loaded.back();
    }
    index.Assign(loaded);
    ExpectSame(index, reference, random);
    for (int batch = 0; batch < 40; ++batch) {
        const int kind = batch % 4;
        std::vector<ItemPtr> changes;
        for (int i = 0; i < 200; ++i) {
            const int name = static_cast<int>(random() % 4000);
            changes.push_back(Item(name, kind == 0 ? 1000 : static_cast<int>(random() % 40)));
        }
        for (const ItemPtr& item : changes) {
            if (kind == 3) {
                index.Erase(item->GetFilePath()); // names never added included
                reference.erase(item->GetFilePath());
            } else {
                index.Insert(item); // new names and replacements with a new time
                reference[item->GetFilePath()] = item;
            }
        }
        ExpectSame(index, reference, random);
    }
    // Emptied completely, and filled again from nothing.
    for (auto it = reference.begin(); it != reference.end(); it = reference.erase(it)) {
        index.Erase(it->first);
    }
    ExpectSame(index, reference, random);
    for (int name = 0; name < 1500; ++name) {
        ItemPtr item = Item(name, name % 3);
        index.Insert(item);
        reference[item->GetFilePath()] = item;
    }
    ExpectSame(index, reference, random);
}

// Items are placed by their times and the first bytes of their names; names
// alike in those (longer and shorter ones, some that have no plain UTF-8
// form) must still come in the order of the whole names, whether loaded or
// inserted.
TEST_P(AnItemIndex, LoadsAndChangesItemsInTheOrderOfTheirWholeNames)
{
    std::mt19937 random(11);
    const std::vector<std::wstring> stems = {L"",
                                             L"a",
                                             L"abcdefg",
                                             L"abcdefgh",
                                             L"abcdefghi",
                                             L"abcdefgi",
                                             L"abcdefgh\xe9",
                                             L"abcdefgh\xd800",
                                             L"\xd800"
                                             L"abcdefgh",
                                             L"abcdefgh\x10ffff"};
    std::vector<ItemPtr> loaded;
    std::map<std::wstring, ItemPtr> reference;
    for (int i = 0; i < 400; ++i) {
        QuarantineItem::Fields fields;
        fields.filePath = L"/q/" + stems[random() % stems.size()] + std::to_wstring(random() % 60) + L".qua";
        fields.timeStamp = NxTime::FromUnixSeconds(static_cast<int>(random() % 3));
        if (reference.count(fields.filePath) == 0) {
            loaded.push_back(std::make_shared<QuarantineItem>(fields, shared));
            reference[fields.filePath] = loaded.back();
        }
    }
    ItemIndex index(shared);
    const auto half = static_cast<std::ptrdiff_t>(loaded.size() / 2);
    index.Assign(std::vector<ItemPtr>(loaded.begin(), loaded.begin() + half));
    for (std::size_t i = loaded.size() / 2; i < loaded.size(); ++i) {
        index.Insert(loaded[i]);
    }
    ExpectSame(index, reference, random);
    // Removed in an order of their own, each found where its key puts it.
    std::shuffle(loaded.begin(), loaded.end(), random);
    for (std::size_t i = 0; i < loaded.size() / 2; ++i) {
        index.Erase(loaded[i]->GetFilePath());
        reference.erase(loaded[i]->GetFilePath());
    }
    ExpectSame(index, reference, random);
}

} // namespace
