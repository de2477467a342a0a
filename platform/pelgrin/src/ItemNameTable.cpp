#include "ItemNameTable.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace Nimbex::Utilities {

namespace {

// Marks a slot whose item left, so that probes for later keys go on.
const QuarantineItem* const Tombstone = reinterpret_cast<const QuarantineItem*>(alignof(QuarantineItem));

bool Holds(const QuarantineItem* slot)
{
    return slot != nullptr && slot != Tombstone;
}

} // namespace

// The slot holding the key, or the empty slot where its probe ends.
std::size_t ItemNameTable::SlotOf(std::string_view key) const
{
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key)&mask;; at = (at + 1) & mask) {
        const QuarantineItem* slot = slots[at];
        if (slot == nullptr || (slot != Tombstone && slot->GetLeafKey() == key)) {
            return at;
        }
    }
}

const QuarantineItem* ItemNameTable::Find(std::string_view key) const
{
    return slots.empty() ? nullptr : slots[SlotOf(key)];
}

void ItemNameTable::Insert(const QuarantineItem* item)
{
    // At most half the slots in use (tombstones too) keeps probes short.
    if (2 * (used + 1) > slots.size()) {
        Rehash(2 * (live + 1) > slots.size() / 2 ? std::max<std::size_t>(16, 2 * slots.size()) : slots.size());
    }
    Place(item, std::hash<std::string_view>{}(item->GetLeafKey()));
}

void ItemNameTable::InsertAll(const std::vector<std::shared_ptr<QuarantineItem>>& items)
{
    Reserve(used + items.size());
    // A large table's slots are cache misses; each slot is asked for a few
    // items before it is written, from hashes kept in a small ring.
    constexpr std::size_t Ahead = 8;
    std::array<std::size_t, Ahead> hashes{};
    const std::size_t mask = slots.size() - 1;
    const auto hashOf = [&](std::size_t i) {
        const std::size_t hash = std::hash<std::string_view>{}(items[i]->GetLeafKey());
        __builtin_prefetch(&slots[hash & mask], 1);
        hashes[i % Ahead] = hash;
    };
    for (std::size_t i = 0; i < std::min(Ahead, items.size()); ++i) {
        hashOf(i);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t hash = hashes[i % Ahead];
        if (i + Ahead < items.size()) {
            hashOf(i + Ahead);
        }
        Place(items[i].get(), hash);
    }
}

void ItemNameTable::Place(const QuarantineItem* item, std::size_t hash)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (Holds(slots[at])) {
        at = (at + 1) & mask;
    }
    used += slots[at] == nullptr;
    slots[at] = item;
    ++live;
}

const QuarantineItem* ItemNameTable::Erase(std::string_view key)
{
    if (slots.empty()) {
        return nullptr;
    }
    const std::size_t at = SlotOf(key);
    const QuarantineItem* item = slots[at];
    if (item != nullptr) {
        slots[at] = Tombstone;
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
    std::vector<const QuarantineItem*> old(capacity, nullptr);
    old.swap(slots);
    used = 0;
    live = 0;
    for (const QuarantineItem* item : old) {
        if (Holds(item)) {
            Insert(item);
        }
    }
}

void ItemNameTable::Clear()
{
    std::vector<const QuarantineItem*>().swap(slots);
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
