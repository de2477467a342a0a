// delete, rescan, restore, delete-all and purge: the commands that change the
// quarantine. Each looks its ids up before acting (and again after a failure),
// so that it can say what happened to every one.

#include <algorithm>
#include <array>
#include <iostream>
#include <set>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "Output.h"
#include "Progress.h"
#include "Terminal.h"

namespace QuarantineCtl {
namespace {

struct VerbWords {
    const char* command; // the bus command
    // Also the key of the successful ids in the JSON result, so a change of this word changes what
    // scripts read.
    const char* done;    // "deleted"
    const char* failed;  // "could not be deleted"
    const char* doing;   // "deleting", for the progress line
};

VerbWords WordsOf(Verb verb)
{
    switch (verb) {
    case Verb::Delete:
        return {"quarantine.delete", "deleted", "could not be deleted", "deleting"};
    case Verb::Rescan:
        return {"quarantine.rescan", "rescanned", "could not be rescanned", "rescanning"};
    // Any verb other than Delete and Rescan is taken as a restore, so a new verb that is handed to
    // ChangeItems needs its own case above.
    default:
        return {"quarantine.restore", "restored", "could not be restored", "restoring"};
    }
}

std::vector<std::string> IdsOf(const std::vector<Json>& items)
{
    std::vector<std::string> ids;
    for (const auto& item : items) {
        ids.push_back(TextOf(item, "id"));
    }
    return ids;
}

std::string WasOrWere(std::size_t count)
{
    // 1 gives "1 was" and 3 gives "3 were"; the caller goes on with " not in the quarantine".
    return std::to_string(count) + (count == 1 ? " was" : " were");
}

} // namespace

std::string Items(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " item" : " items");
}

std::string Joined(const std::vector<std::string>& ids)
{
    std::string text;
    for (const auto& id : ids) {
        text += (text.empty() ? "" : ", ") + id;
    }
    return text;
}

Json TextArray(const std::vector<std::string>& texts)
{
    // Starting from an array and not from a default value makes an empty list come out as []
    // rather than null.
    Json array = Json::array();
    for (const auto& text : texts) {
        array.push_back(text);
    }
    return array;
}

// Acts in one call on the ids that were found and then works out what became of each. Ids that
// were missing at the start are not sent, but they make the exit code ExitHostError even when all
// the others succeeded.
int ChangeItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    const VerbWords words = WordsOf(invocation.verb);
    const Lookup before = LookUp(session, ResolveIds(session, invocation.ids));
    const std::vector<std::string> asked = IdsOf(before.found);
    std::string hostError;
    // With nothing found the host is not asked to act, and hostError stays empty. For two unknown
    // ids a and b, a delete then reports "0 items deleted; 2 were not in the quarantine: a, b".
    if (!asked.empty()) {
        // Lives in this block alone, so the progress object is gone before the summary is printed.
        Progress progress(words.doing, asked.size());
        progress.Update(0);
        const Json reply = session.Call(Command(words.command, {{"items", TextArray(asked)}}), true);
        if (!Succeeded(reply)) {
            hostError = ErrorText(reply);
        }
    }
    // A success acted on every id; after a failure, what the store still
    // holds tells which ids were acted on. A rescan's result is looked up
    // either way.
    std::vector<std::string> done;
    std::vector<std::string> failed;
    Lookup after;
    if (invocation.verb == Verb::Rescan) {
        // Absence from the store is no sign of a rescan, so the success of the reply decides for
        // all the ids together. The lookup is skipped when there is nothing to look up.
        after = asked.empty() ? Lookup{} : LookUp(session, asked);
        (hostError.empty() ? done : failed) = asked;
    } else if (hostError.empty()) {
        done = asked;
    } else {
        after = LookUp(session, asked);
        // Holds the ids that the second lookup no longer finds, so being in this set means done.
        // If a, b and c were asked for and only b is missing now, b is done and a and c have
        // failed.
        const std::set<std::string> remaining(after.missing.begin(), after.missing.end());
        for (const auto& id : asked) {
            (remaining.count(id) != 0 ? done : failed).push_back(id);
        }
    }

    std::size_t clean = 0;
    for (const auto& item : after.found) {
        // Counts an item only if its "clean" is the value true; an absent field or another value
        // leaves it among the not clean. With 5 rescanned and 3 of them clean, the summary says
        // "(3 clean, 2 not clean)".
        clean += item.contains("clean") && item["clean"] == true ? 1 : 0;
    }
    std::string summary = Items(done.size()) + " " + words.done;
    if (invocation.verb == Verb::Rescan && !done.empty()) {
        summary += " (" + std::to_string(clean) + " clean, " + std::to_string(done.size() - clean) + " not clean)";
    }
    if (!failed.empty()) {
        summary +=
            "; " + std::to_string(failed.size()) + " " + words.failed + ": " + hostError + " (" + Joined(failed) + ")";
    }
    if (!before.missing.empty()) {
        summary += "; " + WasOrWere(before.missing.size()) + " not in the quarantine: " + Joined(before.missing);
    }
    const bool whole = failed.empty() && before.missing.empty();
    // Written on failure as well, so a script gets the three lists in either case. The summary
    // then goes to err besides; on full success with JSON it is not printed at all.
    if (invocation.global.json) {
        Json result = {
            {words.done, TextArray(done)}, {"failed", TextArray(failed)}, {"missing", TextArray(before.missing)}};
        if (invocation.verb == Verb::Rescan) {
            result["items"] = after.found;
        }
        if (!hostError.empty()) {
            result["error"] = hostError;
        }
        out << DumpJson(result, 2) << '\n';
    }
    if (whole) {
        if (!invocation.global.json) {
            out << Printable(summary) << ".\n";
        }
        return ExitOk;
    }
    err << "quarantinectl: " << Printable(summary) << '\n';
    return ExitHostError;
}

int DeleteAllItems(const Invocation& invocation, Session& session, std::ostream& out)
{
    const Lookup kept = LookUp(session, ResolveIds(session, invocation.ids));
    // Without this check a mistyped id would be dropped silently, and the item that the user meant
    // to keep would be deleted with the rest.
    if (!kept.missing.empty()) {
        throw Failure{ExitHostError,
                      "nothing deleted: --keep names ids that are not in the quarantine: " + Joined(kept.missing)};
    }
    const std::uint64_t before = ItemCount(session);
    const std::string keeping = kept.found.empty() ? "" : " but the " + Items(kept.found.size()) + " kept";
    if (!invocation.yes) {
        // Without a terminal there is nobody to answer, so the command refuses instead of asking.
        if (!StdinIsTerminal()) {
            throw Failure{ExitUsage, "delete-all deletes every item; add --yes to do it without a question"};
        }
        // The numbers are unsigned and come from separate calls, so the minimum guards the
        // subtraction: 10 items with 3 kept give 7, while 2 items with 3 kept give 0 and not a
        // huge number.
        const std::uint64_t going = before - std::min<std::uint64_t>(before, kept.found.size());
        if (!Confirm("Delete " + Items(going) + " (all items of the quarantine" + keeping + ")? [y/N] ")) {
            throw Failure{ExitHostError, "nothing deleted"};
        }
    }
    Json payload = Json::object();
    if (!kept.found.empty()) {
        payload["deselected"] = TextArray(IdsOf(kept.found));
    }
    const Json reply = session.Call(Command("quarantine.deleteall", std::move(payload)), true);
    if (!Succeeded(reply)) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    // What went is what the count lost; an item added meanwhile makes it smaller, never wrong by more.
    const std::uint64_t after = ItemCount(session);
    // The same guard against wrapping: 10 before and 3 after give 7, while 12 after, when items
    // were added meanwhile, gives 0.
    const std::uint64_t deleted = before - std::min(before, after);
    if (invocation.global.json) {
        out << DumpJson({{"deletedAll", true}, {"deleted", deleted}, {"kept", TextArray(IdsOf(kept.found))}}, 2)
            << '\n';
    } else {
        out << "Deleted " << Items(deleted) << (kept.found.empty() ? "" : "; kept " + Items(kept.found.size()))
            << ".\n";
    }
    return ExitOk;
}

// Serves both the real purge and its dry run: the replies are read in the same way, as a payload
// with a list of items, and differ only in the sentence printed above the rows.
int PurgeItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    // An age of 0 is every item: asked about as delete-all asks.
    if (invocation.olderThanDays && *invocation.olderThanDays <= 0 && !invocation.dryRun && !invocation.yes) {
        if (!StdinIsTerminal()) {
            throw Failure{ExitUsage, "purge --older-than 0 deletes every item; add --yes to do it without a question"};
        }
        if (!Confirm("Delete " + Items(ItemCount(session)) + " (all items of the quarantine)? [y/N] ")) {
            throw Failure{ExitHostError, "nothing deleted"};
        }
    }
    Json payload = Json::object();
    if (invocation.olderThanDays) {
        payload["olderThanDays"] = *invocation.olderThanDays;
    }
    // 0 is no size limit, as in the retention settings; the host's purge would take it as "keep nothing".
    if (invocation.maxTotalBytes && *invocation.maxTotalBytes > 0) {
        payload["maxTotalBytes"] = *invocation.maxTotalBytes;
    }
    payload["dryRun"] = invocation.dryRun;
    // A dry run changes nothing and needs no password: the host's purge plan answers it.
    const Json reply = invocation.dryRun ? session.Call(Command("host.quarantine.purgeplan", std::move(payload)), false)
                                         : session.Call(Command("host.quarantine.purge", std::move(payload)), true);
    // A reply without a usable payload becomes an empty object, so the lookups below find nothing
    // instead of failing on a wrong type.
    const Json result = reply.contains("payload") && reply["payload"].is_object() ? reply["payload"] : Json::object();
    // A failed reply that still lists items is a purge that got part of the way. It is not thrown
    // here: the items are shown first, and the error and exit code follow at the end.
    if (!Succeeded(reply) && !result.contains("items")) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    const Json items = result.contains("items") && result["items"].is_array() ? result["items"] : Json::array();
    // The host gives seconds since the Unix epoch; an item without a time gets 0 and shows as the
    // beginning of 1970.
    const auto timeOf = [&](const Json& item, bool local) {
        const auto seconds = item.is_object() ? item.value("time", 0LL) : 0LL;
        return IsoTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), local);
    };
    if (invocation.global.json) {
        // A copy, because result is const. The payload is passed on as the host sent it, except
        // that errormsg goes and each item gains a timestamp in UTC beside its raw time.
        Json shown = result;
        shown.erase("errormsg");
        if (shown.contains("items") && shown["items"].is_array()) {
            for (auto& item : shown["items"]) {
                if (item.is_object()) {
                    item["timestamp"] = timeOf(item, false);
                }
            }
        }
        out << DumpJson(shown, 2) << '\n';
    } else {
        // One row per item, its columns aligned: time, size (to the right), file name, id.
        std::uint64_t total = 0;
        // The rows are collected before any is printed, because a column's width is known only
        // after the last row.
        std::vector<std::array<std::string, 4>> rows;
        std::array<std::size_t, 4> widths{};
        for (const auto& item : items) {
            const auto size = item.is_object() ? item.value("size", std::uint64_t{0}) : 0;
            total += size;
            rows.push_back({timeOf(item, invocation.global.local), FormatBytes(size),
                            Printable(TextOf(item, "filename")), Printable(TextOf(item, "id"))});
            for (std::size_t column = 0; column < widths.size(); ++column) {
                // Padding below subtracts the same TextWidth from this maximum, so the difference
                // cannot fall under zero, which as an unsigned number would ask for an enormous
                // string.
                widths[column] = std::max(widths[column], TextWidth(rows.back()[column]));
            }
        }
        std::string lines;
        for (const auto& row : rows) {
            // The size has its padding in front, the time and file name behind: a size 5 columns
            // wide in a column of 8 gets 3 spaces before it. The id comes last and needs none.
            lines += "  " + row[0] + std::string(widths[0] - TextWidth(row[0]), ' ') + "  " +
                     std::string(widths[1] - TextWidth(row[1]), ' ') + row[1] + "  " + row[2] +
                     std::string(widths[2] - TextWidth(row[2]), ' ') + "  " + row[3] + '\n';
        }
        if (invocation.dryRun) {
            out << (items.empty() ? "Nothing to purge.\n"
                                  : "Would delete " + Items(items.size()) + " (" + FormatBytes(total) + "):\n" + lines);
        } else {
            // The count is the host's own, 0 if it gave none, whereas the bytes are summed here
            // from the items listed.
            out << "Deleted " << Items(result.value("deleted", std::size_t{0})) << " (" << FormatBytes(total) << ").\n"
                << lines;
        }
    }
    if (!Succeeded(reply)) {
        err << "quarantinectl: " << Printable(ErrorText(reply)) << '\n';
        return ExitHostError;
    }
    return ExitOk;
}

int DamagedFiles(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    // Asked for even when files are named on the command line, so a listing that fails ends the
    // command in that case too.
    const Json listed = session.Call(Command("host.quarantine.damaged", Json::object()), false);
    if (!Succeeded(listed)) {
        throw Failure{ExitHostError, ErrorText(listed)};
    }
    // Each key is tested before it is read, because [] on a const Json object must not be used
    // with a key that is absent.
    const Json files = listed.contains("payload") && listed["payload"].is_object() &&
                               listed["payload"].contains("files") && listed["payload"]["files"].is_array()
                           ? listed["payload"]["files"]
                           : Json::array();
    if (!invocation.remove) {
        if (invocation.global.json) {
            out << DumpJson({{"files", files}}, 2) << '\n';
            return ExitOk;
        }
        if (files.empty()) {
            out << "No damaged files.\n";
            return ExitOk;
        }
        // The heading is the first row, so it counts towards the width. If the longest name has 10
        // columns, "FILE" is followed by 10 - 4 + 2 = 8 spaces.
        std::vector<std::pair<std::string, std::string>> rows{{"FILE", "REASON"}};
        std::size_t width = 0;
        for (const auto& file : files) {
            rows.emplace_back(Printable(TextOf(file, "file")), Printable(TextOf(file, "reason")));
        }
        for (const auto& row : rows) {
            width = std::max(width, TextWidth(row.first));
        }
        for (const auto& [name, reason] : rows) {
            out << name << std::string(width - TextWidth(name) + 2, ' ') << reason << '\n';
        }
        return ExitOk;
    }
    std::vector<std::string> chosen = invocation.files;
    // Files named by the user are removed without a question; without names, everything listed is
    // meant and has to be confirmed. The names are fixed before the question, so a file that turns
    // up while it waits is not included.
    if (chosen.empty()) {
        for (const auto& file : files) {
            chosen.push_back(TextOf(file, "file"));
        }
        if (chosen.empty()) {
            // Nothing is sent to the host, but the JSON has the same two keys as after a real
            // removal, so a script needs no special case.
            if (invocation.global.json) {
                out << DumpJson({{"removed", Json::array()}, {"failed", Json::array()}}, 2) << '\n';
            } else {
                out << "No damaged files.\n";
            }
            return ExitOk;
        }
        if (!invocation.yes) {
            if (!StdinIsTerminal()) {
                throw Failure{ExitUsage, "damaged --remove removes every file it lists; name the files, or add --yes"};
            }
            const std::string what = std::to_string(chosen.size()) + (chosen.size() == 1 ? " file" : " files");
            if (!Confirm("Remove " + what + " of the quarantine folder that are not items? [y/N] ")) {
                throw Failure{ExitHostError, "nothing removed"};
            }
        }
    }
    const Json reply = session.Call(Command("host.quarantine.removedamaged", {{"files", TextArray(chosen)}}), true);
    const Json result = reply.contains("payload") && reply["payload"].is_object() ? reply["payload"] : Json::object();
    // As in PurgeItems, a failed reply that carries a "removed" list is a partial result and is
    // reported below instead of thrown.
    if (!Succeeded(reply) && !result.contains("removed")) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    const Json removed = result.value("removed", Json::array());
    const Json failed = result.value("failed", Json::array());
    if (invocation.global.json) {
        out << DumpJson({{"removed", removed}, {"failed", failed}}, 2) << '\n';
    } else {
        out << "Removed " << removed.size() << (removed.size() == 1 ? " file" : " files") << ".\n";
    }
    // Each refusal goes to err with its reason, also when JSON on out already holds the list.
    for (const auto& file : failed) {
        err << "quarantinectl: cannot remove " << Printable(TextOf(file, "file")) << ": "
            << Printable(TextOf(file, "reason")) << '\n';
    }
    return failed.empty() ? ExitOk : ExitHostError;
}

} // namespace QuarantineCtl
