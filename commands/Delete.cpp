#include <stdexcept>

#include "commands/Conventions.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;
using Nimbex::Utilities::IMessageBusCallbackConnector;

namespace {

// The error reply of a delete command: the exception id first, then the text.
void SendDeleteErrorReply(Corvisk& plugin, const Corvisk::Command& command, const wchar_t* text)
{
    plugin.GetCallbackConnector()->Log(IMessageBusCallbackConnector::LevelError, text);
    auto reply = plugin.GetMessageBus()->CreateReply(command, false);
    reply->SetValue(L"payload.exceptionid", CorviskLibrary::DeleteFailureExceptionId.c_str());
    reply->SetValue(L"payload.errormsg", text);
    plugin.GetMessageBus()->Send(reply);
}

} // namespace

void Corvisk::HandleDelete(Command command)
{
    try {
        const std::vector<std::wstring> names = ReadSelectedItems(command);
        for (const auto& name : names) {
            Log(IMessageBusCallbackConnector::LevelDetail, L"item: " + name);
        }
        if (!quarantine->DeleteFiles(names)) {
            throw std::runtime_error("Cannot delete the quarantine items");
        }
        auto reply = GetMessageBus()->CreateReply(command, true);
        GetMessageBus()->Send(reply);
    } catch (const std::runtime_error&) {
        SendDeleteErrorReply(*this, command, DeleteError);
    }
    SendQuarantineListEvent();
}

void Corvisk::HandleDeleteAll(Command command)
{
    try {
        std::vector<std::wstring> keep;
        ReadDeselectedItems(command, keep);
        const bool deleted = keep.empty() ? quarantine->DeleteAllFiles() : quarantine->DeleteAllFilesExcept(keep);
        if (!deleted) {
            throw std::runtime_error("Cannot delete the quarantine items");
        }
        auto reply = GetMessageBus()->CreateReply(command, true);
        GetMessageBus()->Send(reply);
    } catch (const std::runtime_error&) {
        SendDeleteErrorReply(*this, command, DeleteAllError);
    }
    SendQuarantineListEvent();
}
