#include <stdexcept>

#include "commands/Conventions.h"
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

// Appends a copy of `empty` (a key and an empty child) and gives the child,
// to be filled in place. The tree copies what it is given, so handing it a
// ready member saves making and freeing a temporary one per value.
Corvisk::ListTree& AppendChild(Corvisk::ListTree& tree, const Corvisk::ListTree::value_type& empty)
{
    return tree.push_back(empty)->second;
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
    // Freed after the send: the reply does not wait for a page of nodes to go.
    std::shared_ptr<ListTree> list;
    try {
        const std::uint32_t first = TextToNumber(command->GetValue(L"payload.start")) - 1u;
        const std::uint32_t last = TextToNumber(command->GetValue(L"payload.end")) - 1u;
        pageSpan.store(last - first);
        reply = GetMessageBus()->CreateReply(command, true);
        if (quarantine->GetFileCount() == 0) {
            quarantine->Refresh();
        }
        list = BuildQuarantineListPayload(first, last);
        reply->SetPayload(WriteListPayload(*list));
    } catch (const std::runtime_error&) {
        Log(IMessageBusCallbackConnector::LevelError, GetFilesError);
        reply = GetMessageBus()->CreateReply(command, false);
        reply->SetValue(L"payload.errormsg", GetFilesError);
    }
    GetMessageBus()->Send(reply);
}

std::shared_ptr<Corvisk::ListTree> Corvisk::BuildQuarantineListPayload(std::uint32_t first, std::uint32_t last)
{
    auto list = std::make_shared<ListTree>();
    IQuarantine::ItemList items;
    quarantine->GetItems(first, last, items);
    // The keys hold no dots, so each value is a direct child: the entries are
    // built in place, without path lookups or copies of whole entries.
    using Member = ListTree::value_type;
    static const Member IdMember(L"id", {}), FileNameMember(L"filename", {}), TimeStampMember(L"timestamp", {}),
        CleanMember(L"clean", {}), TypeMember(L"type", {}), EntryMember(L"", {});
    for (const auto& item : items) {
        ListTree& entry = AppendChild(*list, EntryMember);
        AppendChild(entry, IdMember).data() = item->GetFilePath();
        AppendChild(entry, FileNameMember).data() = item->GetSourceFileName();
        AppendChild(entry, TimeStampMember).data() = item->GetTimeStamp().ToString();
        AppendChild(entry, CleanMember).data() = item->IsClean() ? L"true" : L"false";
        AppendChild(entry, TypeMember).data() = TypeText(item->GetType());
    }
    Log(IMessageBusCallbackConnector::LevelDetail,
        L"Getting item range (" + NumberToText(first) + L"-" + NumberToText(last) + L")" + L" from absolute " +
            NumberToText(quarantine->GetFileCount()) + L" quarantine items to create" + L" payload list with " +
            NumberToText(static_cast<std::uint32_t>(list->size())) + L" items");
    return list;
}

void Corvisk::SendQuarantineListEvent()
{
    auto event = GetMessageBus()->CreateEvent(QuarantineEvent);
    const std::uint32_t span = pageSpan.load();
    const auto list = BuildQuarantineListPayload(0, span);
    event->SetPayload(WriteListPayload(*list));
    GetMessageBus()->Send(event);
}
