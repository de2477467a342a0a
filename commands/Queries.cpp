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

// Appends an empty child under `key` and gives it, to be filled in place.
Corvisk::ListTree& AppendChild(Corvisk::ListTree& tree, const Corvisk::ListTree::key_type& key)
{
    return tree.push_back(Corvisk::ListTree::value_type(key, Corvisk::ListTree()))->second;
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
    try {
        const std::uint32_t first = TextToNumber(command->GetValue(L"payload.start")) - 1u;
        const std::uint32_t last = TextToNumber(command->GetValue(L"payload.end")) - 1u;
        pageSpan.store(last - first);
        reply = GetMessageBus()->CreateReply(command, true);
        if (quarantine->GetFileCount() == 0) {
            quarantine->Refresh();
        }
        const auto list = BuildQuarantineListPayload(first, last);
        reply->SetPayload(WriteListPayload(std::move(*list)));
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
    static const ListTree::key_type IdKey(L"id"), FileNameKey(L"filename"), TimeStampKey(L"timestamp"),
        CleanKey(L"clean"), TypeKey(L"type"), EntryKey;
    for (const auto& item : items) {
        ListTree& entry = AppendChild(*list, EntryKey);
        AppendChild(entry, IdKey).data() = item->GetFilePath();
        AppendChild(entry, FileNameKey).data() = item->GetSourceFileName();
        AppendChild(entry, TimeStampKey).data() = item->GetTimeStamp().ToString();
        AppendChild(entry, CleanKey).data() = item->IsClean() ? L"true" : L"false";
        AppendChild(entry, TypeKey).data() = TypeText(item->GetType());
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
    event->SetPayload(WriteListPayload(std::move(*list)));
    GetMessageBus()->Send(event);
}
