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
    for (const auto& item : items) {
        ListTree entry;
        entry.put(L"id", item->GetFilePath());
        entry.put(L"filename", item->GetSourceFileName());
        entry.put(L"timestamp", item->GetTimeStamp().ToString());
        entry.put(L"clean", std::wstring(item->IsClean() ? L"true" : L"false"));
        entry.put(L"type", std::wstring(TypeText(item->GetType())));
        list->push_back(ListTree::value_type(L"", entry));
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
