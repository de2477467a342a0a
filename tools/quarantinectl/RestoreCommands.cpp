// restore: to the original places, told per item from the host's restore
// check before and after, or into another folder (--to), where this client
// writes a copy with its own rights, checks it by its SHA-256 and may then
// delete the item.

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "NewFile.h"
#include "Output.h"
#include "Progress.h"

namespace QuarantineCtl {
namespace {

// What the host's restore check says of each id it knows, by id.
std::map<std::string, Json> CheckRestore(Session& session, const std::vector<std::string>& ids)
{
    std::map<std::string, Json> checks;
    // Asks in slices of at most detailsBatch ids. Were that 100, 250 ids would take three calls of
    // 100, 100 and 50; the min keeps the last slice inside the vector. No ids means no call and an
    // empty map.
    for (std::size_t first = 0; first < ids.size(); first += detailsBatch) {
        const std::vector<std::string> batch(
            ids.begin() + static_cast<std::ptrdiff_t>(first),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + detailsBatch)));
        const Json reply = session.Call(Command("host.quarantine.restorecheck", {{"items", TextArray(batch)}}), true);
        // One failed batch throws away the whole check. A partial map would be wrong to hand back,
        // because RestoreToOrigin reads an id without an entry as gone from the quarantine, and
        // after a restore that means restored.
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

// Only a JSON boolean true counts; a missing member, the text "true" or a value that is no object
// gives false. The contains test must come first, since [] on a const object may not be used with
// a key it lacks.
bool Flag(const Json& item, const char* key)
{
    return item.is_object() && item.contains(key) && item[key] == true;
}

// Turns a reply into a text that is empty on success, so that a refused call can be kept for the
// report while the caller goes on to find out what happened to each item.
std::string ErrorOf(const Json& reply)
{
    return Succeeded(reply) ? std::string() : ErrorText(reply);
}

// Collects the result per item over both rounds of RestoreToOrigin. Ids the quarantine does not
// know are kept apart, in the missing list handed to Report.
struct Outcome {
    std::vector<std::string> restored;
    Json failed = Json::array(); // {"id", "target", "reason"}
};

void Fail(Outcome& outcome, const std::string& id, const Json& check, const std::string& reason)
{
    outcome.failed.push_back({{"id", id}, {"target", TextOf(check, "target")}, {"reason", reason}});
}

// Prints the outcome and gives the exit code. With --json one object goes to out whether or not
// all went well; otherwise successes go to out and failures to err. A single failed or missing
// item is enough for ExitHostError.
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
        // One closing line after the reasons, with parts only for what occurred: one failed item
        // adds "; 1 could not be restored", and no missing items add nothing.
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
            // The lookup found this item but the check no longer knows it, so it left the
            // quarantine in between and is reported as missing.
            missing.push_back(id);
        } else if (!Flag(found->second, "restorable")) {
            // Refused items are settled here with the check's own reason and are not sent to the
            // host.
            Fail(outcome, id, found->second, TextOf(found->second, "reason"));
        } else {
            asked.push_back(id);
        }
    }
    std::string hostError;
    std::map<std::string, Json> after;
    // Say a, b and c are asked for. After the first round a is no longer known and counts as
    // restored, b is flagged "restored" but still listed and goes into again, and c is neither and
    // fails. The second round asks for b alone. The bound of two keeps an item that cannot be
    // removed from looping forever.
    for (int round = 0; round < 2 && !asked.empty(); ++round) {
        Progress progress("restoring", asked.size());
        progress.Update(0);
        // An error reply does not end the command: some items may have been restored before it,
        // and only the check that follows tells which. The text is kept as a fallback reason.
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
                // The most specific reason wins: the check's own for this item, then the error of
                // the whole call, then a fixed text when neither says anything.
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

// Permission bits for the copy. The mask drops setuid, setgid and sticky, so a recorded 04755
// (2541 in decimal) gives 0755; an item without a usable mode gets 0600, for its owner only.
unsigned ModeOf(const Json& item)
{
    return static_cast<unsigned>(UnsignedMember(item, "mode").value_or(0600) & 0777u);
}

// Whether the file under name in the folder holds exactly the item's content.
bool HoldsTheItem(const NewFile& folder, const std::string& name, const Json& item)
{
    const auto content = folder.ReadBack(name);
    // An item without a size must not match, so the fallback is one more than what was read: 10
    // bytes are then compared with 11.
    return content && content->sha256 == TextOf(item, "sha256") &&
           content->size == UnsignedMember(item, "size").value_or(content->size + 1);
}

// Writes a copy of each item into the folder with this process's rights
// (the host writes nothing for it), reads each copy back and checks it
// against the item's SHA-256, and with --remove then deletes the items
// whose copies hold their content (quarantine.delete, under the delete
// area's password where one is set). A name that holds the item's exact
// content already counts as its copy.
int RestoreInto(const Invocation& invocation, Session& session, const Lookup& before, std::ostream& out,
                std::ostream& err)
{
    const std::string folder = *invocation.to;
    Json written = Json::array();
    Json failed = Json::array();
    std::vector<std::string> missing = before.missing;
    std::vector<std::string> checked;
    Progress progress("restoring", before.found.size());
    for (const auto& item : before.found) {
        const std::string id = TextOf(item, "id");
        const std::string name = TextOf(item, "filename");
        const std::string path = (std::filesystem::path(folder) / name).string();
        try {
            // Made anew for each item and inside the try, so a runtime_error from opening the
            // folder counts against this item and the loop goes on.
            NewFile file(folder);
            if (!IsPlainFileName(name)) {
                throw std::runtime_error("the item has no plain file name to write in " + folder);
            }
            // This lets a command be repeated: after a run without --remove, a second one with it
            // finds the copies in place, fetches nothing and goes straight to deleting.
            if (HoldsTheItem(file, name, item)) {
                written.push_back({{"id", id}, {"file", path}, {"removed", false}});
                checked.push_back(id);
            } else {
                ReadContent(session, item, [&](const std::uint8_t* data, std::size_t size) { file.Write(data, size); });
                file.Commit(name, ModeOf(item));
                // The check reads the committed file, not the bytes passed to Write. On a mismatch
                // the throw keeps the id out of checked, so the item is not deleted.
                if (!HoldsTheItem(file, name, item)) {
                    throw std::runtime_error("the copy " + path + " does not match the item's SHA-256");
                }
                written.push_back({{"id", id}, {"file", path}, {"removed", false}});
                checked.push_back(id);
            }
        } catch (const std::runtime_error& failure) {
            failed.push_back({{"id", id}, {"reason", failure.what()}});
        } catch (const Failure& failure) {
            // Without a host the remaining items cannot be fetched either, so this failure ends
            // the command instead of being noted once per item.
            if (failure.code == ExitNoHost) {
                throw;
            }
            failed.push_back({{"id", id}, {"reason", failure.message}});
        }
        // Each item handled adds one entry to either written or failed, so their sum is the number
        // done: with the second of three failing it still counts 1, 2, 3.
        progress.Update(written.size() + failed.size());
    }
    std::string deleteError;
    // Only ids whose copy matched are sent for deletion. An error reply is kept, not thrown,
    // because some of the items may be gone all the same.
    if (invocation.remove && !checked.empty()) {
        const Json reply = session.Call(Command("quarantine.delete", {{"items", TextArray(checked)}}), true);
        deleteError = ErrorOf(reply);
        // Which items went: the host's details no longer know them.
        const Lookup after = LookUp(session, checked);
        const std::set<std::string> gone(after.missing.begin(), after.missing.end());
        for (auto& each : written) {
            each["removed"] = gone.count(TextOf(each, "id")) != 0;
        }
    }
    // With --remove, an item still in the quarantine makes the result incomplete even though its
    // copy is good. The lookup decides this, not deleteError: an error with every item gone still
    // gives ExitOk.
    bool kept = false;
    for (const auto& item : written) {
        kept = kept || (invocation.remove && !Flag(item, "removed"));
    }
    const bool whole = failed.empty() && missing.empty() && !kept;
    if (invocation.global.json) {
        Json result = {{"restored", written}, {"failed", failed}, {"missing", TextArray(missing)}};
        if (!deleteError.empty()) {
            result["error"] = deleteError;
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
            err << "quarantinectl: the copies are checked, but not every item could be deleted"
                << (deleteError.empty() ? "" : ": " + Printable(deleteError)) << '\n';
        }
        if (!missing.empty()) {
            err << "quarantinectl: not in the quarantine: " << Printable(Joined(missing)) << '\n';
        }
    }
    return whole ? ExitOk : ExitHostError;
}

} // namespace

// Looks the items up once and hands the result to one of two ways: RestoreInto when --to names a
// folder, which it relies on being set, else RestoreToOrigin. Ids not found travel along in
// before.missing, so they are reported after the others have been restored.
int RestoreItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    const Lookup before = LookUp(session, ResolveIds(session, invocation.ids));
    if (invocation.to) {
        return RestoreInto(invocation, session, before, out, err);
    }
    return RestoreToOrigin(invocation, session, before, out, err);
}

} // namespace QuarantineCtl
