#include "ItemIndex.h"

#include <algorithm>

namespace Nimbex::Utilities {

namespace {

// A block is split in two when it grows past this; a fresh list is cut into
// blocks half as large, so that it takes insertions before it splits.
constexpr std::size_t MaxBlock = 512;

// The list order between items held by pointer and items themselves.
struct Order {
    bool operator()(const ItemIndex::ItemPtr& a, const ItemIndex::ItemPtr& b) const
    {
        return ItemIndex::Before(*a, *b);
    }
    bool operator()(const ItemIndex::ItemPtr& a, const QuarantineItem& b) const { return ItemIndex::Before(*a, b); }
    bool operator()(const QuarantineItem& a, const ItemIndex::ItemPtr& b) const { return ItemIndex::Before(a, *b); }
};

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
    std::sort(items.begin(), items.end(), Order{});
    std::vector<Block> fresh;
    ItemNameTable names;
    names.Reserve(items.size());
    for (std::size_t at = 0; at < items.size(); at += MaxBlock / 2) {
        const std::size_t end = std::min(items.size(), at + MaxBlock / 2);
        Block block;
        block.reserve(end - at);
        for (std::size_t i = at; i < end; ++i) {
            names.Insert(items[i].get());
            block.push_back(std::move(items[i]));
        }
        fresh.push_back(std::move(block));
    }
    blocks.swap(fresh);
    byName.Swap(names);
    count = items.size();
}

std::vector<ItemIndex::Block>::iterator ItemIndex::BlockFor(const QuarantineItem& item)
{
    return std::partition_point(blocks.begin(), blocks.end(),
                                [&](const Block& block) { return Before(*block.back(), item); });
}

void ItemIndex::Insert(ItemPtr item)
{
    EraseKey(item->GetLeafKey());
    auto block = BlockFor(*item);
    if (block == blocks.end()) {
        if (blocks.empty() || blocks.back().size() >= MaxBlock) {
            blocks.emplace_back();
        }
        block = blocks.end() - 1;
    }
    auto at = std::lower_bound(block->begin(), block->end(), item, Order{});
    byName.Insert(item.get());
    block->insert(at, std::move(item));
    ++count;
    if (block->size() > MaxBlock) {
        Block second(std::make_move_iterator(block->begin() + MaxBlock / 2), std::make_move_iterator(block->end()));
        block->erase(block->begin() + MaxBlock / 2, block->end());
        blocks.insert(block + 1, std::move(second));
    }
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
    auto block = BlockFor(*item);
    if (block != blocks.end()) {
        auto range = std::equal_range(block->begin(), block->end(), *item, Order{});
        auto at = std::find_if(range.first, range.second, [&](const ItemPtr& p) { return p.get() == item; });
        if (at != range.second) {
            block->erase(at);
            --count;
            if (block->empty()) {
                blocks.erase(block);
            }
        }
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

std::vector<ItemIndex::Block> ItemIndex::Release()
{
    std::vector<Block> gone;
    gone.swap(blocks);
    byName.Clear();
    count = 0;
    return gone;
}

} // namespace Nimbex::Utilities
