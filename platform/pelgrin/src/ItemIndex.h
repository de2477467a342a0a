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
class ItemIndex {
public:
    using ItemPtr = std::shared_ptr<QuarantineItem>;

    // True when a comes before b in the list.
    static bool Before(const QuarantineItem& a, const QuarantineItem& b);

    std::size_t Size() const { return count; }
    // Replaces every item by these (any order, names unique).
    void Assign(std::vector<ItemPtr> items);
    // Adds the item in its place; an item of the same name goes.
    void Insert(ItemPtr item);
    // Removes the item of that name, if any.
    void Erase(const std::wstring& name);
    // Appends the items at positions first to last (last included, both
    // below Size()) to out.
    void CopyRange(std::size_t first, std::size_t last, std::vector<ItemPtr>& out) const;
    // Calls visit on each item, in order.
    template <class Visit> void ForEach(Visit visit) const
    {
        for (const auto& block : blocks) {
            for (const auto& item : block) {
                visit(*item);
            }
        }
    }
    // Empties the index, letting go of its items.
    void Clear();

    // Removes the item of that leaf key, if any.
    void EraseKey(std::string_view key);

private:
    using Block = std::vector<ItemPtr>;
    // A block's last item and its time, held beside the blocks: finding an
    // item's block then reads one small array instead of an item per step.
    struct Fence {
        std::int64_t seconds;
        const QuarantineItem* last;
    };
    // The first block whose last item does not come before the item.
    std::size_t BlockFor(const QuarantineItem& item) const;
    void SetFence(std::size_t block);

    std::vector<Block> blocks; // none empty
    std::vector<Fence> fences; // one per block
    // The items by their leaf keys: the items of one store share the folder.
    ItemNameTable byName;
    std::size_t count = 0;
};

} // namespace Nimbex::Utilities
