#include "ItemIndex.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Nimbex::Utilities {

namespace {

// A block is split in two when it grows past this; a fresh list is cut into
// blocks a quarter smaller, so that it takes insertions before it splits.
// Each change moves or scans the pointers of one block, so blocks stay small
// enough for that to be short.
constexpr std::size_t MaxBlock = 256;
constexpr std::size_t FreshBlock = MaxBlock * 3 / 4;

std::int64_t SecondsOf(const QuarantineItem& item)
{
    return item.GetTimeStamp().ToUnixSeconds();
}

// The key's first eight bytes as a number that orders as the bytes do
// (shorter keys padded with zeros, which no key holds).
std::uint64_t LeafPrefix(std::string_view key)
{
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix = prefix << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return prefix;
}

// Asks the processor to fetch the item's time, which the next comparisons
// read: a search over a large list otherwise waits for each item in turn.
void Prefetch(const ItemIndex::ItemPtr& item)
{
    __builtin_prefetch(&item->GetTimeStamp());
}

// The first position in the block whose item does not come before the item
// (as std::lower_bound), fetching the items of both possible next steps
// while it compares the current one.
std::size_t LowerBound(const std::vector<ItemIndex::ItemPtr>& block, const QuarantineItem& item)
{
    std::size_t first = 0;
    std::size_t count = block.size();
    while (count > 0) {
        const std::size_t step = count / 2;
        const std::size_t middle = first + step;
        const std::size_t right = count - step - 1; // the count after a step to the right
        if (step > 0) {
            Prefetch(block[first + step / 2]);
        }
        if (right > 0) {
            Prefetch(block[middle + 1 + right / 2]);
        }
        if (ItemIndex::Before(*block[middle], item)) {
            first = middle + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

} // namespace

bool ItemIndex::Before(const QuarantineItem& a, const QuarantineItem& b)
{
    if (a.GetTimeStamp() != b.GetTimeStamp()) {
        return a.GetTimeStamp() > b.GetTimeStamp();
    }
    return a.FilePathBefore(b);
}

void ItemIndex::Assign(std::vector<ItemPtr> items)
{
    // Sorted through keys held side by side, so that most comparisons read
    // no item: the time, then (for items ordered by their leaf keys) the
    // key's first eight bytes; only items alike in both compare names.
    struct Key {
        std::int64_t seconds;
        std::uint64_t prefix;
        const void* group;
        const QuarantineItem* item;
        std::size_t at;
    };
    std::vector<Key> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const QuarantineItem& item = *items[i];
        keys.push_back({SecondsOf(item), LeafPrefix(item.GetLeafKey()), item.LeafOrderGroup(), &item, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.seconds != b.seconds) {
            return a.seconds > b.seconds;
        }
        if (a.group != nullptr && a.group == b.group && a.prefix != b.prefix) {
            return a.prefix < b.prefix;
        }
        return a.item->FilePathBefore(*b.item);
    });
    ItemNameTable names;
    names.InsertAll(items);
    std::vector<Block> fresh;
    fresh.reserve((items.size() + FreshBlock - 1) / FreshBlock);
    for (std::size_t at = 0; at < keys.size(); at += FreshBlock) {
        const std::size_t end = std::min(keys.size(), at + FreshBlock);
        Block block;
        block.reserve(end - at);
        for (std::size_t i = at; i < end; ++i) {
            // The items' pointers are taken in list order, not in the order
            // they lie in: fetched a few ahead.
            if (i + 8 < keys.size()) {
                __builtin_prefetch(&items[keys[i + 8].at]);
            }
            block.push_back(std::move(items[keys[i].at]));
        }
        fresh.push_back(std::move(block));
    }
    blocks.swap(fresh);
    byName.Swap(names);
    count = keys.size();
    fences.clear();
    fences.resize(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        SetFence(b);
    }
}

void ItemIndex::SetFence(std::size_t block)
{
    const QuarantineItem& last = *blocks[block].back();
    fences[block] = {SecondsOf(last), &last};
}

std::size_t ItemIndex::BlockFor(const QuarantineItem& item) const
{
    const std::int64_t seconds = SecondsOf(item);
    const auto fence = std::partition_point(fences.begin(), fences.end(), [&](const Fence& f) {
        return f.seconds != seconds ? f.seconds > seconds : f.last->FilePathBefore(item);
    });
    return static_cast<std::size_t>(fence - fences.begin());
}

void ItemIndex::Insert(ItemPtr item)
{
    EraseKey(item->GetLeafKey());
    std::size_t b = BlockFor(*item);
    if (b == blocks.size()) {
        if (blocks.empty() || blocks.back().size() >= MaxBlock) {
            blocks.emplace_back();
            fences.push_back({});
        }
        b = blocks.size() - 1;
    }
    Block& block = blocks[b];
    const std::size_t at = LowerBound(block, *item);
    byName.Insert(item.get());
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    ++count;
    if (block.size() > MaxBlock) {
        Block second(std::make_move_iterator(block.begin() + MaxBlock / 2), std::make_move_iterator(block.end()));
        block.erase(block.begin() + MaxBlock / 2, block.end());
        blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(second));
        fences.insert(fences.begin() + static_cast<std::ptrdiff_t>(b) + 1, Fence{});
        SetFence(b + 1);
    }
    SetFence(b);
}

void ItemIndex::Erase(const std::wstring& name)
{
    EraseKey(QuarantineItem::LeafKeyOf(name));
}

void ItemIndex::EraseKey(std::string_view key)
{
    const QuarantineItem* item = byName.Erase(key);
    if (item == nullptr) {
        return;
    }
    const std::size_t b = BlockFor(*item);
    if (b == blocks.size()) {
        return;
    }
    // The item is known: its place is found by its address, in one pass over
    // the block's pointers, without reading the other items.
    Block& block = blocks[b];
    const auto at = std::find_if(block.begin(), block.end(), [&](const ItemPtr& p) { return p.get() == item; });
    if (at == block.end()) {
        return;
    }
    block.erase(at);
    --count;
    if (block.empty()) {
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(b));
        fences.erase(fences.begin() + static_cast<std::ptrdiff_t>(b));
    } else {
        SetFence(b);
    }
}

void ItemIndex::CopyRange(std::size_t first, std::size_t last, std::vector<ItemPtr>& out) const
{
    std::size_t skipped = 0;
    for (const auto& block : blocks) {
        if (skipped > last) {
            break;
        }
        if (skipped + block.size() > first) {
            const std::size_t from = first > skipped ? first - skipped : 0;
            const std::size_t to = std::min(block.size(), last - skipped + 1);
            out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                       block.begin() + static_cast<std::ptrdiff_t>(to));
        }
        skipped += block.size();
    }
}

void ItemIndex::Clear()
{
    std::vector<Block> gone;
    gone.swap(blocks);
    fences.clear();
    byName.Clear();
    count = 0;
    // The items lie in memory in another order than the list's: each one
    // is fetched a few ahead of its release.
    for (Block& block : gone) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (i + 8 < block.size()) {
                __builtin_prefetch(block[i + 8].get());
            }
            block[i].reset();
        }
    }
}

} // namespace Nimbex::Utilities
