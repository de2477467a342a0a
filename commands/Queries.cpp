#include <stdexcept>

#include "commands/Conventions.h"
#include "commands/ListPages.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;
using Nimbex::Utilities::IMessageBusCallbackConnector;
using Nimbex::Utilities::IQuarantine;

namespace {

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
    FillListPage(*page, items);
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
