#include "ItemNameTable.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace Nimbex::Utilities {

namespace {

using Slot = std::uintptr_t;

// The bits below an item's alignment, free in every item's address.
constexpr Slot TagBits = alignof(QuarantineItem) - 1;
static_assert(alignof(QuarantineItem) >= 8, "three bits of tag");

constexpr Slot Empty = 0;
// Marks a slot whose item left, so that probes for later keys go on: no
// address, and a tag that keeps it apart from Empty.
constexpr Slot Gone = 1;

std::size_t HashOf(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

// The tag comes from the hash's top bits; the slot's index from its low ones.
Slot TagOf(std::size_t hash)
{
    return (hash >> (8 * sizeof hash - 3)) & TagBits;
}

const QuarantineItem* ItemOf(Slot slot)
{
    return reinterpret_cast<const QuarantineItem*>(slot & ~TagBits);
}

bool Holds(Slot slot)
{
    return (slot & ~TagBits) != 0;
}

} // namespace

std::size_t ItemNameTable::Candidate(std::size_t at, Slot tag) const
{
    const std::size_t mask = slots.size() - 1;
    while (slots[at] != Empty && !(Holds(slots[at]) && (slots[at] & TagBits) == tag)) {
        at = (at + 1) & mask;
    }
    return at;
}

// The slot holding the key, or the empty slot where its probe ends: only
// slots of the key's tag have their items read.
std::size_t ItemNameTable::SlotOf(std::string_view key, std::size_t hash) const
{
    const std::size_t mask = slots.size() - 1;
    const Slot tag = TagOf(hash);
    std::size_t at = Candidate(hash & mask, tag);
    while (slots[at] != Empty && ItemOf(slots[at])->GetLeafKey() != key) {
        at = Candidate((at + 1) & mask, tag);
    }
    return at;
}

std::size_t ItemNameTable::SlotOf(std::string_view key) const
{
    return SlotOf(key, HashOf(key));
}

const QuarantineItem* ItemNameTable::Find(std::string_view key) const
{
    return slots.empty() ? nullptr : ItemOf(slots[SlotOf(key)]);
}

void ItemNameTable::Insert(const QuarantineItem* item)
{
    // At most half the slots in use (tombstones too) keeps probes short.
    if (2 * (used + 1) > slots.size()) {
        Rehash(2 * (live + 1) > slots.size() / 2 ? std::max<std::size_t>(16, 2 * slots.size()) : slots.size());
    }
    Place(item, HashOf(item->GetLeafKey()));
}

void ItemNameTable::InsertAll(const std::vector<std::shared_ptr<QuarantineItem>>& items)
{
    Reserve(used + items.size());
    for (const auto& item : items) {
        Place(item.get(), HashOf(item->GetLeafKey()));
    }
}

void ItemNameTable::Place(const QuarantineItem* item, std::size_t hash)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (Holds(slots[at])) {
        at = (at + 1) & mask;
    }
    used += slots[at] == Empty;
    slots[at] = reinterpret_cast<Slot>(item) | TagOf(hash);
    ++live;
}

const QuarantineItem* ItemNameTable::Erase(std::string_view key)
{
    if (slots.empty()) {
        return nullptr;
    }
    const std::size_t at = SlotOf(key);
    const QuarantineItem* item = ItemOf(slots[at]);
    if (item != nullptr) {
        slots[at] = Gone;
        --live;
    }
    return item;
}

void ItemNameTable::Reserve(std::size_t count)
{
    std::size_t capacity = 16;
    while (capacity < 2 * count) {
        capacity *= 2;
    }
    if (capacity > slots.size()) {
        Rehash(capacity);
    }
}

void ItemNameTable::Rehash(std::size_t capacity)
{
    std::vector<Slot> old(capacity, Empty);
    old.swap(slots);
    used = 0;
    live = 0;
    for (const Slot slot : old) {
        if (Holds(slot)) {
            Insert(ItemOf(slot));
        }
    }
}

void ItemNameTable::Clear()
{
    std::vector<Slot>().swap(slots);
    used = 0;
    live = 0;
}

void ItemNameTable::Swap(ItemNameTable& other) noexcept
{
    slots.swap(other.slots);
    std::swap(used, other.used);
    std::swap(live, other.live);
}

} // namespace Nimbex::Utilities
