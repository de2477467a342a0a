/*
 * Carries out the two delete commands: the names come from the command's JSON, the store deletes,
 * and a reply tells the outcome. A false result is thrown as std::runtime_error, so it shares the
 * error reply with unreadable commands.
 */
#include <stdexcept>

#include "commands/Conventions.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;
using Nimbex::Utilities::IMessageBusCallbackConnector;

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
        SendSuccessReply(command);
    } catch (const std::runtime_error&) {
        SendErrorReply(command, DeleteError, CorviskLibrary::DeleteFailureExceptionId.c_str());
    }
    // Sent after an error reply too, as the store may have changed in part.
    SendQuarantineListEvent();
}

void Corvisk::HandleDeleteAll(Command command)
{
    try {
        std::vector<std::wstring> keep;
        ReadDeselectedItems(command, keep);
        // An empty payload leaves `keep` empty and so deletes everything; two deselected names
        // spare just those two.
        const bool deleted = keep.empty() ? quarantine->DeleteAllFiles() : quarantine->DeleteAllFilesExcept(keep);
        if (!deleted) {
            throw std::runtime_error("Cannot delete the quarantine items");
        }
        SendSuccessReply(command);
    } catch (const std::runtime_error&) {
        SendErrorReply(command, DeleteAllError, CorviskLibrary::DeleteFailureExceptionId.c_str());
    }
    SendQuarantineListEvent();
}
