#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Pelgrin/QuarantineItem.h"

namespace Nimbex::Utilities {

// The items of a list by their leaf keys, in an open-addressing table of
// pointers: one word per slot instead of a node per item, which is what the
// store's memory per item is made of. A pointer's low bits, zero by the
// items' alignment, hold a few bits of its key's hash, so that a probe
// passes most other items' slots without reading the items. The keys are
// the items' own texts; the items must outlive their entries. Not
// thread-safe.
class ItemNameTable {
public:
    // The item of that key, or null.
    const QuarantineItem* Find(std::string_view key) const;
    // Adds the item; no item of its key may be in the table.
    void Insert(const QuarantineItem* item);
    // Adds all the items (none of a key already in the table, all keys
    // unique), with room made for them at once.
    void InsertAll(const std::vector<std::shared_ptr<QuarantineItem>>& items);
    // Removes the item of that key and gives it, or null when there was none.
    const QuarantineItem* Erase(std::string_view key);
    // Makes room for count items without growing again.
    void Reserve(std::size_t count);
    void Clear();
    void Swap(ItemNameTable& other) noexcept;

private:
    using Slot = std::uintptr_t; // an item's address and its tag, or Empty or Gone

    std::size_t SlotOf(std::string_view key) const;
    std::size_t SlotOf(std::string_view key, std::size_t hash) const;
    // The first slot from `at` on that is empty or holds an item of the tag.
    std::size_t Candidate(std::size_t at, Slot tag) const;
    // Puts the item into the first free slot from its hash on; room is made.
    void Place(const QuarantineItem* item, std::size_t hash);
    void Rehash(std::size_t capacity);

    std::vector<Slot> slots; // a power of two in size, or empty
    std::size_t used = 0;    // items and tombstones
    std::size_t live = 0;
};

} // namespace Nimbex::Utilities
