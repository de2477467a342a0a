// The name table against a plain map, through enough additions and
// removals to grow it, fill it with tombstones and clean them out again.
#include "ItemNameTable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace Nimbex::Utilities;

namespace {

TEST(AnItemNameTable, FindsWhatAPlainMapFindsThroughChurn)
{
    auto folder = std::make_shared<const std::wstring>(L"/q");
    std::vector<std::unique_ptr<QuarantineItem>> items;
    for (int i = 0; i < 3000; ++i) {
        QuarantineItem::Fields fields;
        items.push_back(
            std::make_unique<QuarantineItem>(fields, std::to_string(i * 7919 % 3001) + ".qua", "", "", "", folder));
    }
    ItemNameTable table;
    std::map<std::string, const QuarantineItem*> model;
    std::mt19937 random(7);
    for (int step = 0; step < 40000; ++step) {
        const QuarantineItem* item = items[random() % items.size()].get();
        const std::string key(item->GetLeafKey());
        // Mostly additions early on, mostly removals in the middle, then both.
        const bool add = step < 8000 ? random() % 4 != 0 : step < 20000 ? random() % 4 == 0 : random() % 2 == 0;
        if (add && model.count(key) == 0) {
            table.Insert(item);
            model[key] = item;
        } else if (!add) {
            const auto found = model.find(key);
            ASSERT_EQ(table.Erase(key), found == model.end() ? nullptr : found->second) << key;
            if (found != model.end()) {
                model.erase(found);
            }
        }
        if (step % 997 == 0) {
            // Every key, and one that was never added.
            std::vector<std::string_view> keys{"absent.qua"};
            for (const auto& other : items) {
                keys.push_back(other->GetLeafKey());
            }
            for (const std::string_view key : keys) {
                const auto found = model.find(std::string(key));
                const QuarantineItem* expected = found == model.end() ? nullptr : found->second;
                ASSERT_EQ(table.Find(key), expected) << key;
            }
        }
    }
    EXPECT_EQ(table.Find("absent.qua"), nullptr);
    table.Clear();
    EXPECT_EQ(table.Find(items[0]->GetLeafKey()), nullptr);
    EXPECT_EQ(table.Erase(items[0]->GetLeafKey()), nullptr);
}

} // namespace
