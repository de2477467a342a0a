// restore: to the original places, told per item from the host's restore
// check before and after, or into another folder (--to), where the host
// writes a copy checked by its SHA-256 and may then delete the item.

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "Output.h"
#include "Progress.h"

namespace QuarantineCtl {
namespace {

// What the host's restore check says of each id it knows, by id.
std::map<std::string, Json> CheckRestore(Session& session, const std::vector<std::string>& ids)
{
    std::map<std::string, Json> checks;
    for (std::size_t first = 0; first < ids.size(); first += detailsBatch) {
        const std::vector<std::string> batch(
            ids.begin() + static_cast<std::ptrdiff_t>(first),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + detailsBatch)));
        const Json reply = session.Call(Command("host.quarantine.restorecheck", {{"items", TextArray(batch)}}), true);
        if (!Succeeded(reply) || !reply["payload"].contains("items") || !reply["payload"]["items"].is_array()) {
            throw Failure{ExitHostError, "cannot check the restore: " + ErrorText(reply)};
        }
        for (const auto& item : reply["payload"]["items"]) {
            if (item.is_object()) {
                checks[TextOf(item, "id")] = item;
            }
        }
    }
    return checks;
}

bool Flag(const Json& item, const char* key)
{
    return item.is_object() && item.contains(key) && item[key] == true;
}

std::string ErrorOf(const Json& reply)
{
    return Succeeded(reply) ? std::string() : ErrorText(reply);
}

struct Outcome {
    std::vector<std::string> restored;
    Json failed = Json::array(); // {"id", "target", "reason"}
};

void Fail(Outcome& outcome, const std::string& id, const Json& check, const std::string& reason)
{
    outcome.failed.push_back({{"id", id}, {"target", TextOf(check, "target")}, {"reason", reason}});
}

int Report(const Invocation& invocation, const Outcome& outcome, const std::vector<std::string>& missing,
           std::ostream& out, std::ostream& err)
{
    const bool whole = outcome.failed.empty() && missing.empty();
    if (invocation.global.json) {
        out << DumpJson({{"restored", TextArray(outcome.restored)},
                         {"failed", outcome.failed},
                         {"missing", TextArray(missing)}},
                        2)
            << '\n';
    } else if (whole) {
        out << Items(outcome.restored.size()) << " restored.\n";
        return ExitOk;
    } else {
        for (const auto& id : outcome.restored) {
            out << "Restored " << Printable(id) << '\n';
        }
    }
    if (whole) {
        return ExitOk;
    }
    if (!invocation.global.json) {
        for (const auto& failed : outcome.failed) {
            err << "quarantinectl: not restored: " << Printable(TextOf(failed, "id")) << ": "
                << Printable(TextOf(failed, "reason")) << '\n';
        }
        std::string summary = Items(outcome.restored.size()) + " restored";
        if (!outcome.failed.empty()) {
            summary += "; " + std::to_string(outcome.failed.size()) + " could not be restored";
        }
        if (!missing.empty()) {
            summary += "; not in the quarantine: " + Joined(missing);
        }
        err << "quarantinectl: " << Printable(summary) << '\n';
    }
    return ExitHostError;
}

// Restores the items the check lets through; the check afterwards tells
// which are back. An item whose file is back but which is still listed (a
// restore that stopped after some items) is restored once more, which then
// only removes it.
int RestoreToOrigin(const Invocation& invocation, Session& session, const Lookup& before, std::ostream& out,
                    std::ostream& err)
{
    std::vector<std::string> ids;
    for (const auto& item : before.found) {
        ids.push_back(TextOf(item, "id"));
    }
    Outcome outcome;
    std::vector<std::string> missing = before.missing;
    if (ids.empty()) {
        return Report(invocation, outcome, missing, out, err);
    }
    const std::map<std::string, Json> checked = CheckRestore(session, ids);
    std::vector<std::string> asked;
    for (const auto& id : ids) {
        const auto found = checked.find(id);
        if (found == checked.end()) {
            missing.push_back(id);
        } else if (!Flag(found->second, "restorable")) {
            Fail(outcome, id, found->second, TextOf(found->second, "reason"));
        } else {
            asked.push_back(id);
        }
    }
    std::string hostError;
    std::map<std::string, Json> after;
    for (int round = 0; round < 2 && !asked.empty(); ++round) {
        Progress progress("restoring", asked.size());
        progress.Update(0);
        hostError = ErrorOf(session.Call(Command("quarantine.restore", {{"items", TextArray(asked)}}), true));
        after = CheckRestore(session, asked);
        std::vector<std::string> again;
        for (const auto& id : asked) {
            const auto found = after.find(id);
            if (found == after.end()) {
                outcome.restored.push_back(id); // back at its place and gone from the quarantine
            } else if (Flag(found->second, "restored") && round == 0) {
                again.push_back(id);
            } else if (Flag(found->second, "restored")) {
                Fail(outcome, id, found->second,
                     "the file is back at \"" + TextOf(found->second, "target") +
                         "\", but the item could not be removed from the quarantine" +
                         (hostError.empty() ? "" : " (" + hostError + ")"));
            } else {
                const std::string reason = TextOf(found->second, "reason");
                Fail(outcome, id, found->second,
                     !reason.empty()     ? reason
                     : hostError.empty() ? "the host did not restore it"
                                         : hostError);
            }
        }
        asked = std::move(again);
    }
    return Report(invocation, outcome, missing, out, err);
}

int RestoreInto(const Invocation& invocation, Session& session, const Lookup& before, std::ostream& out,
                std::ostream& err)
{
    std::vector<std::string> ids;
    for (const auto& item : before.found) {
        ids.push_back(TextOf(item, "id"));
    }
    // The host resolves the folder: it must be absolute, and is taken as typed otherwise.
    std::error_code error;
    std::string folder = std::filesystem::absolute(*invocation.to, error).string();
    if (error) {
        folder = *invocation.to;
    }
    Json written = Json::array();
    Json failed = Json::array();
    std::vector<std::string> missing = before.missing;
    std::string hostError;
    if (!ids.empty()) {
        Progress progress("restoring", ids.size());
        progress.Update(0);
        const Json reply =
            session.Call(Command("host.quarantine.restoreto",
                                 {{"items", TextArray(ids)}, {"directory", folder}, {"remove", invocation.remove}}),
                         true);
        const Json payload = reply.contains("payload") && reply["payload"].is_object() ? reply["payload"] : Json{};
        if (!payload.contains("items") || !payload["items"].is_array()) {
            throw Failure{ExitHostError, ErrorText(reply)};
        }
        hostError = ErrorOf(reply);
        written = payload["items"];
        failed = payload.value("failed", Json::array());
        for (const auto& id : payload.value("missing", Json::array())) {
            if (id.is_string()) {
                missing.push_back(id.get<std::string>());
            }
        }
    }
    bool kept = false;
    for (const auto& item : written) {
        kept = kept || (invocation.remove && !Flag(item, "removed"));
    }
    const bool whole = failed.empty() && missing.empty() && !kept;
    if (invocation.global.json) {
        Json result = {{"restored", written}, {"failed", failed}, {"missing", TextArray(missing)}};
        if (!hostError.empty()) {
            result["error"] = hostError;
        }
        out << DumpJson(result, 2) << '\n';
    } else {
        for (const auto& item : written) {
            out << "Restored " << Printable(TextOf(item, "id")) << " to " << Printable(TextOf(item, "file"))
                << (Flag(item, "removed") ? "; the item is deleted"
                    : invocation.remove   ? "; the item stays in the quarantine"
                                          : "")
                << '\n';
        }
        if (!written.empty() && !invocation.remove) {
            out << "The items stay in the quarantine.\n";
        }
        for (const auto& item : failed) {
            err << "quarantinectl: not restored: " << Printable(TextOf(item, "id")) << ": "
                << Printable(TextOf(item, "reason")) << '\n';
        }
        if (kept) {
            err << "quarantinectl: " << Printable(hostError) << '\n';
        }
        if (!missing.empty()) {
            err << "quarantinectl: not in the quarantine: " << Printable(Joined(missing)) << '\n';
        }
    }
    return whole ? ExitOk : ExitHostError;
}

} // namespace

int RestoreItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    const Lookup before = LookUp(session, ResolveIds(session, invocation.ids));
    if (invocation.to) {
        return RestoreInto(invocation, session, before, out, err);
    }
    return RestoreToOrigin(invocation, session, before, out, err);
}

} // namespace QuarantineCtl
