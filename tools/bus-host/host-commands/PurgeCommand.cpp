/*
 * Turns a purge request into limits, lets Purge plan over the store and delete through
 * deleteItems, and answers from the callback that Purge runs once the outcome is known. A bad
 * payload ends in a failed reply before the store is touched.
 */
#include "HostCommands.h"
#include "Payload.h"
#include "Pelgrin/QuarantineItem.h"
#include "Purge.h"

namespace BusHost {

// planOnly is the default for a missing "dryRun" and also forbids "dryRun": false, so a plan
// request cannot delete.
void HostCommands::HandlePurge(const Command& command, bool planOnly)
{
    PurgeLimits limits;
    bool dryRun = false;
    try {
        const Json payload = Payload::Of(*command);
        limits.olderThanDays = Payload::Number(payload, "olderThanDays");
        limits.maxTotalBytes = Payload::Integer(payload, "maxTotalBytes", 0, UINT64_MAX, false);
        dryRun = Payload::Boolean(payload, "dryRun").value_or(planOnly);
        if (planOnly && !dryRun) {
            throw Payload::Error("A purge plan is a dry run; host.quarantine.purge deletes");
        }
        // 0 sets no size limit, as retention.maxTotalBytes 0 does in the settings.
        if (limits.maxTotalBytes == 0u) {
            limits.maxTotalBytes.reset();
        }
        // Runs after the reset above, so "maxTotalBytes" 0 alone is refused like an empty payload.
        // "olderThanDays" 0 counts as given, because only its presence is tested.
        if (!limits.olderThanDays && !limits.maxTotalBytes) {
            throw Payload::Error(
                "A purge needs \"olderThanDays\" or a \"maxTotalBytes\" above 0 (or both); \"maxTotalBytes\" 0 sets "
                "no size limit");
        }
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    // The reply goes out as soon as the outcome is known: before the list
    // event of the plug-in's delete, as the plug-in's own delete does.
    Purge(*store, limits, dryRun, deleteItems, [&](const PurgeOutcome& outcome) {
        Json items = Json::array();
        for (const auto& item : outcome.planned) {
            items.push_back({{"id", Payload::Narrow(item->GetFilePath())},
                             {"filename", Payload::Narrow(item->GetSourceFileName())},
                             {"time", item->GetTimeStamp().ToUnixSeconds()},
                             {"size", item->GetSize()}});
        }
        Json failed = Json::array();
        // The ids are kept twice: as JSON for the payload and as strings for the joined text that
        // goes with the failure.
        std::vector<std::string> failedIds;
        for (const auto& id : outcome.failed) {
            failed.push_back(Payload::Narrow(id));
            failedIds.push_back(Payload::Narrow(id));
        }
        Json payload{{"dryRun", dryRun}, {"items", items}, {"deleted", outcome.deleted}, {"failed", failed}};
        if (!dryRun) {
            Log(2, std::wstring(PurgeName) + L" deleted " + std::to_wstring(outcome.deleted) + L" of " +
                       std::to_wstring(outcome.planned.size()) + L" items");
        }
        // One id left over fails the whole command, but the payload still goes along, so the
        // client sees what was planned and how many items went.
        if (!failedIds.empty()) {
            Fail(command, "Cannot delete " + std::to_string(failedIds.size()) + " of the items to purge",
                 std::move(payload), Payload::Joined(failedIds));
        } else {
            Reply(command, true, payload);
        }
    });
}

} // namespace BusHost
