#include "commands/ListPages.h"

#include <utility>

#include "Pelgrin/QuarantineItem.h"

namespace CorviskCommands {

using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::QuarantineItem;

namespace {

const wchar_t* TypeText(QuarantineItem::ItemType type)
{
    switch (type) {
    case QuarantineItem::Mail:
        return L"mail";
    case QuarantineItem::Url:
        return L"url";
    default:
        return L"file";
    }
}

using Tree = boost::property_tree::wptree;
using Member = Tree::value_type;

// Ready members: the tree copies what it is given, so handing it a ready
// member saves making and freeing a temporary one per value.
const Member& EntryMember()
{
    static const Member member(L"", {});
    return member;
}

// The members of an entry, in their order.
constexpr std::size_t EntrySize = 5;
const Member (&EntryMembers())[EntrySize]
{
    static const Member members[EntrySize] = {
        {L"id", {}}, {L"filename", {}}, {L"timestamp", {}}, {L"clean", {}}, {L"type", {}}};
    return members;
}

// Appends a copy of `empty` (a key and an empty child) and gives the child,
// to be filled in place.
Tree& AppendChild(Tree& tree, const Member& empty)
{
    return tree.push_back(empty)->second;
}

// Whether the entry, kept from an earlier page, has an entry's shape: the
// five members in order, each a plain value, and nothing else.
bool HasEntryShape(const Tree& entry)
{
    if (!entry.data().empty() || entry.size() != EntrySize) {
        return false;
    }
    const Member* member = EntryMembers();
    for (const auto& [key, child] : entry) {
        if (key != member->first || !child.empty()) {
            return false;
        }
        ++member;
    }
    return true;
}

// Gives the entry the five members, with what they held when it had its
// shape already: their buffers take the new values without new blocks.
void ShapeEntry(Tree& entry)
{
    if (HasEntryShape(entry)) {
        return;
    }
    entry.clear();
    for (const Member& member : EntryMembers()) {
        AppendChild(entry, member);
    }
}

void FillEntry(Tree& entry, const QuarantineItem& item)
{
    auto member = entry.begin();
    (member++)->second.data() = item.GetFilePath();
    (member++)->second.data() = item.GetSourceFileName();
    (member++)->second.data() = item.GetTimeStamp().ToString();
    (member++)->second.data().assign(item.IsClean() ? L"true" : L"false");
    member->second.data().assign(TypeText(item.GetType()));
}

} // namespace

void FillListPage(ListPage& page, const IQuarantine::ItemList& items)
{
    Tree& list = page.list;
    list.data().clear();
    auto next = list.begin();
    for (const auto& item : items) {
        if (next != list.end() && !next->first.empty()) {
            // Not an entry of ours: nothing from here on is reused.
            list.erase(next, list.end());
            next = list.end();
        }
        Tree& entry = next != list.end() ? (next++)->second : AppendChild(list, EntryMember());
        ShapeEntry(entry);
        FillEntry(entry, *item);
    }
    list.erase(next, list.end());
}

// With 50, 500 and 800 entries kept, a request for 400 takes the 500 and one for 900 takes the
// 800.
std::shared_ptr<ListPage> ListPages::Take(std::size_t entries)
{
    std::unique_ptr<ListPage> page;
    {
        std::lock_guard lock(mutex);
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const std::size_t size = (*it)->list.size();
            if (best == kept.end()) {
                best = it;
                continue;
            }
            const std::size_t bestSize = (*best)->list.size();
            // The smallest that holds the entries; while none does, the largest.
            if (size >= entries ? bestSize < entries || size < bestSize : bestSize < entries && size > bestSize) {
                best = it;
            }
        }
        if (best != kept.end()) {
            page = std::move(*best);
            kept.erase(best);
        }
    }
    if (!page) {
        page = std::make_unique<ListPage>();
    }
    // Weak, so that a page still in use does not keep this object alive.
    std::weak_ptr<ListPages> owner = weak_from_this();
    return std::shared_ptr<ListPage>(page.release(), [owner](ListPage* done) {
        if (const auto pages = owner.lock()) {
            pages->GiveBack(done);
        } else {
            delete done;
        }
    });
}

void ListPages::GiveBack(ListPage* done)
{
    std::unique_ptr<ListPage> page(done);
    if (page->list.size() > MaxKeptEntries) {
        return;
    }
    if (page->text.capacity() > MaxKeptText) {
        // Assigning an empty string would keep the room; a swap frees it.
        std::wstring().swap(page->text);
    }
    std::lock_guard lock(mutex);
    // When the list is full, the page is freed on return, after the lock is released.
    if (kept.size() < MaxKept) {
        kept.push_back(std::move(page));
    }
}

} // namespace CorviskCommands
