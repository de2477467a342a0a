// The restore's checks and the restore into another folder: what a restore
// of each item would find, with the reason in plain words, and a copy of
// items into a folder of the client's choice that can let the items go.

#include "HostCommands.h"
#include "Ostrel/AuthUser.h"
#include "Ostrel/OSInfo.h"
#include "Payload.h"

namespace BusHost {

using Nimbex::Utilities::AuthUser;
using Nimbex::Utilities::OSInfo;
using Nimbex::Utilities::Quarantine;

namespace {

constexpr std::size_t MostIds = 1000;

// As the plug-in decides: without administrator rights the restore runs
// through the elevation program.
bool RestoreNeedsElevation()
{
    // Stays false when the lookup throws, so an unknown user is treated as one without
    // administrator rights.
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
    // The trip to wide characters and back turns the path's raw bytes into text for the reply.
    return Payload::Narrow(Payload::Wide(bytes));
}

} // namespace

// Sorts each id into "items" or "missing" and replies with success even if no item can be
// restored: the verdict is in each entry, and only a bad payload fails the command.
void HostCommands::HandleRestoreCheck(const Command& command)
{
    std::vector<std::string> ids;
    try {
        ids = Payload::Strings(Payload::Of(*command), "items", MostIds);
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    using State = Quarantine::RestoreCheck::State;
    // Asked once, since it depends on this process and not on the item; every entry of the reply
    // carries the same value.
    const bool elevation = RestoreNeedsElevation();
    Json items = Json::array();
    Json missing = Json::array();
    for (const auto& id : ids) {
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
        // A plainly restorable item gets no "reason" at all, so clients must treat that member as
        // optional.
        if (check.state == State::Blocked || check.state == State::Unchecked) {
            item["reason"] = check.state == State::Unchecked && elevation
                                 ? check.reason + "; the elevation program will decide with its rights"
                                 : check.reason;
        } else if (check.state == State::AlreadyThere) {
            item["reason"] = "\"" + Shown(check.target) + "\" holds the item's content already";
        }
        items.push_back(std::move(item));
    }
    Reply(command, true, Json{{"items", items}, {"missing", missing}});
}

// Works in two passes: first it copies each item into the directory, then, if "remove" is set, it
// deletes the copied items in one call and asks the store which are gone. An item that is missing
// or fails does not stop the others, so a failed reply can still report copies that were written.
void HostCommands::HandleRestoreTo(const Command& command)
{
    std::vector<std::string> ids;
    std::string directory;
    bool remove = false;
    try {
        const Json payload = Payload::Of(*command);
        ids = Payload::Strings(payload, "items", MostIds);
        directory = Payload::String(payload, "directory");
        // Items stay in the store unless the client asks for their removal.
        remove = Payload::Boolean(payload, "remove").value_or(false);
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    Json written = Json::array();
    Json failed = Json::array();
    Json missing = Json::array();
    std::vector<std::wstring> removing;
    std::vector<std::string> reasons;
    for (const auto& id : ids) {
        const std::wstring name = Payload::Wide(id);
        // Only the NoItem state matters here. Whether the original path is blocked has no bearing
        // on a copy into another folder.
        if (store->CheckRestore(name).state == Quarantine::RestoreCheck::State::NoItem) {
            missing.push_back(id);
            continue;
        }
        try {
            const std::string path = store->RestoreFileInto(name, directory);
            // "removed" starts as false and changes only after the deletion has been confirmed
            // below.
            written.push_back({{"id", id}, {"file", Shown(path)}, {"removed", false}});
            if (remove) {
                // Deletion waits until the loop is over, so an id that comes twice in the list is
                // still in the store at its second turn.
                removing.push_back(name);
            }
        } catch (const std::runtime_error& error) {
            // The reason is kept both per item for the payload and in reasons for the summary
            // text.
            failed.push_back({{"id", id}, {"reason", error.what()}});
            reasons.push_back(error.what());
        }
    }
    // Only copies that were written and checked let their items go.
    if (!removing.empty()) {
        store->DeleteFiles(removing);
        for (auto& each : written) {
            // The store is asked again for each copied item, so "removed" tells what is true after
            // the deletion and not what was requested. The loop may cover all of written, because
            // with "remove" set each written item was also put into removing.
            const Quarantine::RestoreCheck after = store->CheckRestore(Payload::Wide(each["id"].get<std::string>()));
            each["removed"] = after.state == Quarantine::RestoreCheck::State::NoItem;
        }
    }
    Json payload = {{"items", written}, {"failed", failed}, {"missing", missing}};
    // Stays empty on full success; text in it turns the reply into a failure further down. Only
    // the first matching case is named, missing items before failed copies before failed
    // deletions, while the payload carries all the lists.
    std::string text;
    if (!missing.empty()) {
        text = "No such item: " + Payload::Joined([&] {
                   std::vector<std::string> texts;
                   for (const auto& id : missing) {
                       texts.push_back(id.get<std::string>());
                   }
                   return texts;
               }());
    } else if (!failed.empty()) {
        // Nothing is missing in this branch, so the total is copies plus failures: 3 written and 2
        // failed read "Cannot restore 2 of 5 items".
        text = "Cannot restore " + std::to_string(failed.size()) + " of " + std::to_string(ids.size()) +
               " items into \"" + directory + "\": " + Payload::Joined(reasons);
    } else if (remove) {
        // Counts copies whose item is still in the store. The copies themselves are good, so the
        // text says so first and a client need not restore again.
        std::size_t kept = 0;
        for (const auto& each : written) {
            kept += each["removed"] == true ? 0 : 1;
        }
        if (kept != 0) {
            text = "The copies are written; " + std::to_string(kept) + " of the items could not be deleted";
        }
    }
    if (!text.empty()) {
        // The payload goes along with the failure so that the client can tell which items were
        // copied or removed.
        Fail(command, text, payload);
        return;
    }
    Reply(command, true, payload);
}

} // namespace BusHost
