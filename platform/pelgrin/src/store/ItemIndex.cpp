#include "ItemIndex.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Nimbex::Utilities {

namespace {

// A block is split in two when it grows past this; a fresh list is cut into
// blocks a quarter smaller, so that it takes insertions before it splits.
// Each change moves the entries of one block, mostly memory no one touched
// lately: small blocks keep that short, at the cost of more blocks to skip
// when a page is copied out.
constexpr std::size_t MaxBlock = 64;
constexpr std::size_t FreshBlock = MaxBlock * 3 / 4;

std::int64_t SecondsOf(const QuarantineItem& item)
{
    return item.GetTimeStamp().ToUnixSeconds();
}

} // namespace

ItemIndex::ItemIndex(std::shared_ptr<const std::wstring> folder) : folder(std::move(folder)) {}

bool ItemIndex::Before(const QuarantineItem& a, const QuarantineItem& b)
{
    if (a.GetTimeStamp() != b.GetTimeStamp()) {
        return a.GetTimeStamp() > b.GetTimeStamp();
    }
    return a.FilePathBefore(b);
}

// The order value is the leaf key's first seven bytes as a number that
// orders as the bytes do (shorter keys padded with zeros, which no key
// holds), above a low byte of 1; it is 0 for an item whose leaf key alone
// does not order it among the folder's items.
ItemIndex::Key ItemIndex::KeyOf(const QuarantineItem& item) const
{
    std::uint64_t order = 0;
    if (folder != nullptr && item.LeafOrderGroup() == folder.get()) {
        const std::string_view leaf = item.GetLeafKey();
        for (std::size_t i = 0; i < 7; ++i) {
            order = order << 8 | (i < leaf.size() ? static_cast<unsigned char>(leaf[i]) : 0u);
        }
        order = order << 8 | 1;
    }
    return {SecondsOf(item), order, &item};
}

bool ItemIndex::Before(const Key& a, const Key& b)
{
    if (a.seconds != b.seconds) {
        return a.seconds > b.seconds;
    }
    if ((a.order & b.order & 1) != 0 && a.order != b.order) {
        return a.order < b.order;
    }
    return a.item->FilePathBefore(*b.item);
}

void ItemIndex::Assign(std::vector<ItemPtr> items)
{
    ItemNameTable names;
    names.InsertAll(items);
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (auto& item : items) {
        const Key key = KeyOf(*item);
        entries.push_back({key.seconds, key.order, std::move(item)});
    }
    // Most comparisons read the keys alone; only items of the same time
    // and the same first bytes compare their names.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return Before(a.AsKey(), b.AsKey()); });
    std::vector<Block> fresh;
    fresh.reserve((entries.size() + FreshBlock - 1) / FreshBlock);
    for (std::size_t at = 0; at < entries.size(); at += FreshBlock) {
        const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + FreshBlock));
        fresh.emplace_back(std::make_move_iterator(begin), std::make_move_iterator(end));
    }
    blocks.swap(fresh);
    byName.Swap(names);
    count = entries.size();
    fences.clear();
    fences.resize(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        SetFence(b);
    }
}

void ItemIndex::SetFence(std::size_t block)
{
    fences[block] = blocks[block].back().AsKey();
}

std::size_t ItemIndex::BlockFor(const Key& key) const
{
    const auto fence =
        std::partition_point(fences.begin(), fences.end(), [&](const Key& last) { return Before(last, key); });
    return static_cast<std::size_t>(fence - fences.begin());
}

std::size_t ItemIndex::PositionFor(const Block& block, const Key& key)
{
    const auto at =
        std::partition_point(block.begin(), block.end(), [&](const Entry& e) { return Before(e.AsKey(), key); });
    return static_cast<std::size_t>(at - block.begin());
}

void ItemIndex::Insert(ItemPtr item)
{
    EraseKey(item->GetLeafKey());
    const Key key = KeyOf(*item);
    std::size_t b = BlockFor(key);
    if (b == blocks.size()) {
        if (blocks.empty() || blocks.back().size() >= MaxBlock) {
            blocks.emplace_back();
            fences.push_back({});
        }
        b = blocks.size() - 1;
    }
    Block& block = blocks[b];
    const std::size_t at = PositionFor(block, key);
    byName.Insert(item.get());
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), Entry{key.seconds, key.order, std::move(item)});
    ++count;
    if (block.size() > MaxBlock) {
        Block second(std::make_move_iterator(block.begin() + MaxBlock / 2), std::make_move_iterator(block.end()));
        block.erase(block.begin() + MaxBlock / 2, block.end());
        blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(second));
        fences.insert(fences.begin() + static_cast<std::ptrdiff_t>(b) + 1, Key{});
        SetFence(b + 1);
    }
    SetFence(b);
}

void ItemIndex::Erase(const std::wstring& name)
{
    EraseKey(QuarantineItem::LeafKeyOf(name));
}

void ItemIndex::EraseKey(std::string_view leafKey)
{
    const QuarantineItem* item = byName.Erase(leafKey);
    if (item == nullptr) {
        return;
    }
    const Key key = KeyOf(*item);
    const std::size_t b = BlockFor(key);
    if (b == blocks.size()) {
        return;
    }
    Block& block = blocks[b];
    const auto at = block.begin() + static_cast<std::ptrdiff_t>(PositionFor(block, key));
    if (at == block.end() || at->item.get() != item) {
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
            for (std::size_t i = from; i < to; ++i) {
                out.push_back(block[i].item);
            }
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
}

} // namespace Nimbex::Utilities
