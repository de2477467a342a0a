#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ItemNameTable.h"
#include "Pelgrin/QuarantineItem.h"

namespace Nimbex::Utilities {

// The store's items in listing order (newest first, equal times by name),
// found by position and by name. The list is held in blocks of a bounded
// size, so that adding or removing one item moves the items of one block,
// not of the whole list. Not thread-safe: the store guards it.
//
// Nothing is fetched ahead into the caches. Prefetching the blocks and name
// slots a batch of changes touches, the slots of a fresh list's names and
// the items of an old list let go saved 12% of a RemoveFiles batch of 64
// at 100,000 items (0.27 against 0.31 ms), nothing of AddFiles, where
// opening the files dominates, and of a Refresh of 100,000 items on 1 CPU
// 11% in one run (426 against 480 ms) and 1% in another (413 against 417
// ms) (store_bench, builds taking turns, medians): less than the 15% a
// second path must save.
class ItemIndex {
public:
    using ItemPtr = std::shared_ptr<QuarantineItem>;

    // Items of the folder given (the folder part the store's items share)
    // are placed mostly without reading them; others are placed as well.
    explicit ItemIndex(std::shared_ptr<const std::wstring> folder = nullptr);

    // True when a comes before b in the list.
    static bool Before(const QuarantineItem& a, const QuarantineItem& b);

    std::size_t Size() const { return count; }
    // Replaces every item by these (any order, names unique).
    void Assign(std::vector<ItemPtr> items);
    // Adds the item in its place; an item of the same name goes.
    void Insert(ItemPtr item);
    // Removes the item of that name, if any.
    void Erase(const std::wstring& name);
    // Removes the item of that leaf key, if any.
    void EraseKey(std::string_view key);
    // Appends the items at positions first to last (last included, both
    // below Size()) to out.
    void CopyRange(std::size_t first, std::size_t last, std::vector<ItemPtr>& out) const;
    // Calls visit on each item, in order.
    template <class Visit> void ForEach(Visit visit) const
    {
        for (const auto& block : blocks) {
            for (const auto& entry : block) {
                visit(*entry.item);
            }
        }
    }
    // The same with each item's shared pointer, which lives as long as the
    // item stays listed.
    template <class Visit> void ForEachShared(Visit visit) const
    {
        for (const auto& block : blocks) {
            for (const auto& entry : block) {
                visit(entry.item);
            }
        }
    }
    // Empties the index, letting go of its items.
    void Clear();

private:
    // What places an item in the list, mostly without reading it: its time,
    // and for an item of the index's folder that is ordered by its leaf
    // key, that key's first seven bytes (see KeyOf). Only items alike in
    // both are compared through the items themselves.
    struct Key {
        std::int64_t seconds;
        std::uint64_t order;
        const QuarantineItem* item;
    };
    struct Entry {
        std::int64_t seconds;
        std::uint64_t order;
        ItemPtr item;
        Key AsKey() const { return {seconds, order, item.get()}; }
    };
    using Block = std::vector<Entry>;

    Key KeyOf(const QuarantineItem& item) const;
    static bool Before(const Key& a, const Key& b);
    // The first block whose last item does not come before the key's.
    std::size_t BlockFor(const Key& key) const;
    // The first position in the block whose item does not come before the key's.
    static std::size_t PositionFor(const Block& block, const Key& key);
    void SetFence(std::size_t block);

    std::shared_ptr<const std::wstring> folder;
    std::vector<Block> blocks; // none empty
    // Each block's last item, held beside the blocks: finding an item's
    // block then reads one small array instead of an item per step.
    std::vector<Key> fences;
    // The items by their leaf keys: the items of one store share the folder.
    ItemNameTable byName;
    std::size_t count = 0;
};

} // namespace Nimbex::Utilities
