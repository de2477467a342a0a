// count, list and show: the commands that only read.

#include <iostream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "Output.h"
#include "Progress.h"

namespace QuarantineCtl {
namespace {

constexpr std::uint64_t pageSize = 500;

// The payload of a reply that succeeded, moved out of it.
Json PayloadOf(Json reply)
{
    if (!Succeeded(reply)) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    const auto found = reply.find("payload");
    return found != reply.end() && found->is_object() ? std::move(*found) : Json::object();
}

// Positions count from 1, include both ends and travel as text: the second page of 500 is "501" to
// "1000".
Json PageCommand(std::uint64_t first, std::uint64_t last)
{
    return Command("quarantine.getfiles", {{"start", std::to_string(first)}, {"end", std::to_string(last)}});
}

// The list of a quarantine.getfiles reply; Failure for an error.
Json PageOf(Json reply)
{
    Json payload = PayloadOf(std::move(reply));
    if (!payload.contains("quarantinelist")) {
        throw Failure{ExitHostError, "the host's answer has no quarantine list"};
    }
    Json& list = payload["quarantinelist"];
    // An empty page may come as an empty text instead of an empty array.
    if (list.is_string() && list.get<std::string>().empty()) {
        return Json::array();
    }
    if (!list.is_array()) {
        throw Failure{ExitHostError, "the host sent a quarantine list that is not a list"};
    }
    // list is a reference into payload, so without the move the whole page would be copied.
    return std::move(list);
}

// The entries at 1-based positions first to last; fewer at the end of the store.
Json Page(Session& session, std::uint64_t first, std::uint64_t last)
{
    return PageOf(session.Call(PageCommand(first, last), false));
}

// Adds each entry's threat from one details call for the page; an item that
// went meanwhile keeps no threat.
void AddThreats(Session& session, Json& page)
{
    std::vector<std::string> ids;
    for (const auto& entry : page) {
        ids.push_back(TextOf(entry, "id"));
    }
    if (ids.empty()) {
        return;
    }
    std::map<std::string, std::string> threats;
    // The loop keeps the temporary Lookup alive, since found is a member of it. Threats are
    // matched by id, not by position, because items that are gone are left out of found.
    for (const auto& item : LookUp(session, ids).found) {
        threats[TextOf(item, "id")] = TextOf(item, "threat");
    }
    for (auto& entry : page) {
        // Assigning a member to an entry that is not an object would throw, or turn a null into an
        // object.
        if (const auto found = threats.find(TextOf(entry, "id")); found != threats.end() && entry.is_object()) {
            entry["threat"] = found->second;
        }
    }
}

// What the table shows: the entries at 1-based positions first to last,
// each with its threat. The replies are parsed whole: reading what the table
// needs straight from their text saved 10% of a `list` of 50 items, whole
// process (2.30 against 2.55 ms, scripts/bench-ab, 6 interleaved rounds,
// medians), less than the 15% a second path must save.
std::vector<ListEntry> TablePage(Session& session, std::uint64_t first, std::uint64_t last)
{
    Json page = Page(session, first, last);
    AddThreats(session, page);
    std::vector<ListEntry> entries;
    entries.reserve(page.size());
    for (const auto& entry : page) {
        entries.push_back(ListEntryOf(entry));
    }
    return entries;
}

} // namespace

int CountItems(const Invocation& invocation, Session& session, std::ostream& out)
{
    const std::uint64_t count = ItemCount(session);
    if (invocation.global.json) {
        out << DumpJson({{"count", count}}) << '\n';
    } else {
        out << count << '\n';
    }
    return ExitOk;
}

int ListItems(const Invocation& invocation, Session& session, std::ostream& out)
{
    if (!invocation.idsOnly && !invocation.global.json) {
        std::vector<ListEntry> list;
        if (invocation.all) {
            Progress progress("listing", ItemCount(session));
            for (std::uint64_t first = 1;; first += pageSize) {
                std::vector<ListEntry> page = TablePage(session, first, first + pageSize - 1);
                list.insert(list.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
                progress.Update(list.size());
                if (page.size() < pageSize) {
                    break;
                }
            }
        } else {
            list = TablePage(session, std::stoull(invocation.start), std::stoull(invocation.end));
        }
        if (list.empty() && !invocation.all && invocation.start != "1") {
            // An empty page past the end is not an empty quarantine.
            const std::uint64_t count = ItemCount(session);
            if (count > 0) {
                out << "No items from position " << invocation.start << " on: the quarantine holds " << Items(count)
                    << ".\n";
                return ExitOk;
            }
        }
        out << FormatItemTable(list, invocation.global.local);
        return ExitOk;
    }
    Json list = Json::array();
    if (invocation.all) {
        Progress progress("listing", ItemCount(session));
        for (std::uint64_t first = 1;; first += pageSize) {
            Json page = Page(session, first, first + pageSize - 1);
            if (!invocation.idsOnly) {
                AddThreats(session, page);
            }
            for (auto& entry : page) {
                list.push_back(std::move(entry));
            }
            progress.Update(list.size());
            if (page.size() < pageSize) {
                break;
            }
        }
    } else {
        list = Page(session, std::stoull(invocation.start), std::stoull(invocation.end));
        if (!invocation.idsOnly) {
            AddThreats(session, list);
        }
    }
    if (invocation.idsOnly) {
        Json ids = Json::array();
        for (const auto& entry : list) {
            ids.push_back(TextOf(entry, "id"));
            if (!invocation.global.json) {
                out << Printable(TextOf(entry, "id")) << '\n';
            }
        }
        if (invocation.global.json) {
            out << DumpJson(ids, 2) << '\n';
        }
        return ExitOk;
    }
    Json typed = Json::array();
    for (const auto& entry : list) {
        typed.push_back(TypedEntry(entry));
    }
    out << DumpJson(typed, 2) << '\n';
    return ExitOk;
}

int ShowItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    const Lookup lookup = LookUp(session, ResolveIds(session, invocation.ids));
    if (invocation.global.json) {
        out << DumpJson({{"items", Json(lookup.found)}, {"missing", TextArray(lookup.missing)}}, 2) << '\n';
    } else {
        for (std::size_t at = 0; at < lookup.found.size(); ++at) {
            out << (at == 0 ? "" : "\n") << FormatDetails(lookup.found[at], invocation.global.local);
        }
    }
    if (!lookup.missing.empty()) {
        err << "quarantinectl: not in the quarantine: " << Printable(Joined(lookup.missing)) << '\n';
        return ExitHostError;
    }
    return ExitOk;
}

} // namespace QuarantineCtl
