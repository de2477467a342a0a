#include <stdexcept>

#include "Pelgrin/Quarantine.h"
#include "commands/Conventions.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;
using Nimbex::Utilities::Quarantine;
using Nimbex::Utilities::QuarantineItem;

std::vector<std::shared_ptr<QuarantineItem>> Corvisk::LookUpItems(const std::vector<std::wstring>& names)
{
    std::vector<std::shared_ptr<QuarantineItem>> items;
    items.reserve(names.size());
    for (const auto& name : names) {
        items.push_back(Quarantine::GetQuarantineFileInfo(name));
    }
    return items;
}

void Corvisk::HandleRescan(Command command)
{
    bool replied = false;
    try {
        const auto items = LookUpItems(ReadSelectedItems(command));
        // An item the engine could not scan whole, or whose new flag could not
        // be written, must not be reported as rescanned.
        if (!quarantine->RescanFiles(items)) {
            throw std::runtime_error("the store could not rescan every item");
        }
        SendSuccessReply(command);
        replied = true;
        SendQuarantineListEvent();
    } catch (const std::runtime_error&) {
        // The command has its reply: a failed list event must not add a second one.
        if (replied) {
            throw;
        }
        SendErrorReply(command, RescanError);
    }
}
