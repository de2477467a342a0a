// The restore's check: what a restore of each item would find at its
// original path, with the reason in plain words, looked at without changing
// anything. A restore into another folder is the client's to write with its
// own rights.

#include "HostCommands.h"
#include "Ostrel/AuthUser.h"
#include "Ostrel/OSInfo.h"
#include "Payload.h"

namespace BusHost {

using Nimbex::Utilities::AuthUser;
using Nimbex::Utilities::OSInfo;
using Nimbex::Utilities::Quarantine;

namespace {

// As the plug-in decides: without administrator rights the restore runs
// through the elevation program.
bool RestoreNeedsElevation()
{
    bool admin = false;
    try {
        admin = AuthUser::UserFromCurrentProcess()->HasAdminRights();
    } catch (const std::exception&) {
        // Not knowing the user only means no administrator rights.
    }
    return !admin && OSInfo::IsAtLeastWindowsVista();
}

std::string Shown(const std::string& bytes)
{
    return Payload::Narrow(Payload::Wide(bytes));
}

} // namespace

void HostCommands::HandleRestoreCheck(const Command& command)
{
    const std::optional<std::vector<std::string>> ids = ItemIds(command);
    if (!ids) {
        return;
    }
    using State = Quarantine::RestoreCheck::State;
    const bool elevation = RestoreNeedsElevation();
    Json items = Json::array();
    Json missing = Json::array();
    for (const auto& id : *ids) {
        const Quarantine::RestoreCheck check = store->CheckRestore(Payload::Wide(id));
        if (check.state == State::NoItem) {
            missing.push_back(id);
            continue;
        }
        // The elevation program restores with rights this process lacks:
        // what this process may not look at or write is its to decide.
        const bool restorable = check.state == State::Restorable || check.state == State::AlreadyThere ||
                                (check.state == State::Unchecked && elevation);
        Json item = {{"id", id},
                     {"target", Shown(check.target)},
                     {"restorable", restorable},
                     {"restored", check.state == State::AlreadyThere},
                     {"elevation", elevation}};
        if (check.state == State::Blocked || check.state == State::Unchecked) {
            item["reason"] = check.state == State::Unchecked && elevation
                                 ? check.reason + "; the elevation program will decide with its rights"
                                 : check.reason;
        } else if (check.state == State::AlreadyThere) {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about
            // the operator+ chain here without cause.
            std::string reason(1, '"');
            reason += Shown(check.target);
            reason += "\" holds the item's content already";
            item["reason"] = std::move(reason);
        }
        items.push_back(std::move(item));
    }
    Reply(command, true, Json{{"items", items}, {"missing", missing}});
}

} // namespace BusHost
