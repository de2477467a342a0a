#include <cstddef>
#include <stdexcept>

#include "commands/Conventions.h"
#include "commands/ListPages.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;
using Nimbex::Utilities::IMessageBusCallbackConnector;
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

using Tree = Corvisk::ListTree;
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

// The list gets one entry per item, in order, reusing the entries it has;
// entries beyond the items go.
void FillList(Tree& list, const IQuarantine::ItemList& items)
{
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

// The page's payload text, written into the page's own text room.
const std::wstring& WritePage(ListPage& page)
{
    page.text.clear();
    AppendListPayload(page.list, page.text);
    return page.text;
}

} // namespace

void Corvisk::HandleGetFileCount(Command command)
{
    std::shared_ptr<IMessage> reply;
    try {
        reply = GetMessageBus()->CreateReply(command, true);
        unsigned int count = quarantine->GetFileCount();
        if (count == 0) {
            quarantine->Refresh();
            count = quarantine->GetFileCount();
        }
        reply->SetValue(L"payload.filecount", NumberToText(count).c_str());
    } catch (const std::runtime_error&) {
        Log(IMessageBusCallbackConnector::LevelError, GetFileCountError);
        reply = GetMessageBus()->CreateReply(command, false);
        reply->SetValue(L"payload.errormsg", GetFileCountError);
    }
    GetMessageBus()->Send(reply);
}

void Corvisk::HandleGetFiles(Command command)
{
    std::shared_ptr<IMessage> reply;
    // Given back after the send, for the next page.
    std::shared_ptr<ListPage> page;
    try {
        const std::uint32_t first = TextToNumber(command->GetValue(L"payload.start")) - 1u;
        const std::uint32_t last = TextToNumber(command->GetValue(L"payload.end")) - 1u;
        pageSpan.store(last - first);
        reply = GetMessageBus()->CreateReply(command, true);
        if (quarantine->GetFileCount() == 0) {
            quarantine->Refresh();
        }
        page = BuildListPage(first, last);
        reply->SetPayload(WritePage(*page));
    } catch (const std::runtime_error&) {
        Log(IMessageBusCallbackConnector::LevelError, GetFilesError);
        reply = GetMessageBus()->CreateReply(command, false);
        reply->SetValue(L"payload.errormsg", GetFilesError);
    }
    GetMessageBus()->Send(reply);
}

std::shared_ptr<Corvisk::ListTree> Corvisk::BuildQuarantineListPayload(std::uint32_t first, std::uint32_t last)
{
    const auto page = BuildListPage(first, last);
    return std::shared_ptr<ListTree>(page, &page->list);
}

std::shared_ptr<ListPage> Corvisk::BuildListPage(std::uint32_t first, std::uint32_t last)
{
    IQuarantine::ItemList items;
    quarantine->GetItems(first, last, items);
    auto page = listPages->Take(items.size());
    FillList(page->list, items);
    Log(IMessageBusCallbackConnector::LevelDetail,
        L"Getting item range (" + NumberToText(first) + L"-" + NumberToText(last) + L")" + L" from absolute " +
            NumberToText(quarantine->GetFileCount()) + L" quarantine items to create" + L" payload list with " +
            NumberToText(static_cast<std::uint32_t>(page->list.size())) + L" items");
    return page;
}

void Corvisk::SendQuarantineListEvent()
{
    auto event = GetMessageBus()->CreateEvent(QuarantineEvent);
    const std::uint32_t span = pageSpan.load();
    const auto page = BuildListPage(0, span);
    event->SetPayload(WritePage(*page));
    GetMessageBus()->Send(event);
}
