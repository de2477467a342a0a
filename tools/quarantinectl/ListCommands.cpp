// count, list and show: the commands that only read.

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "HostItems.h"
#include "Output.h"
#include "Progress.h"

namespace QuarantineCtl {
namespace {

// The most items one search reply holds.
constexpr std::uint64_t searchPage = 1000;

// The payload of a reply that succeeded, moved out of it.
Json PayloadOf(Json reply)
{
    if (!Succeeded(reply)) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    const auto found = reply.find("payload");
    return found != reply.end() && found->is_object() ? std::move(*found) : Json::object();
}

bool Filtered(const Invocation& invocation)
{
    return invocation.grep || invocation.threat || invocation.clean || invocation.type || invocation.since ||
           invocation.until;
}

// The host.quarantine.search command for the invocation's filters and
// order: count items from the 0-based position start.
Json SearchCommand(const Invocation& invocation, std::uint64_t start, std::uint64_t count)
{
    Json payload = Json::object();
    if (invocation.grep) {
        payload["text"] = *invocation.grep;
    }
    if (invocation.threat) {
        payload["threat"] = *invocation.threat;
    }
    if (invocation.clean) {
        payload["clean"] = *invocation.clean;
    }
    if (invocation.type) {
        payload["type"] = *invocation.type;
    }
    if (invocation.since) {
        payload["since"] = std::max<std::int64_t>(0, *invocation.since);
    }
    if (invocation.until) {
        if (*invocation.until < 0) {
            throw Failure{ExitUsage, "--until lies before 1970"};
        }
        payload["until"] = *invocation.until;
    }
    payload["sort"] = invocation.sort;
    payload["reverse"] = invocation.reverse;
    payload["start"] = start;
    payload["count"] = count;
    return Command("host.quarantine.search", payload);
}

// A search item as the list shows it: the members of a quarantine.getfiles
// entry in their order, with its threat.
Json ListShaped(const Json& item)
{
    if (!item.is_object()) {
        throw Failure{ExitHostError, "the host sent an item that is not an object"};
    }
    Json entry = Json::object();
    for (const char* key : {"id", "filename", "timestamp"}) {
        entry[key] = TextOf(item, key);
    }
    const auto clean = item.find("clean");
    entry["clean"] = clean != item.end() && clean->is_boolean() && clean->get<bool>() ? "true" : "false";
    entry["type"] = TextOf(item, "type");
    entry["threat"] = TextOf(item, "threat");
    return entry;
}

struct Found {
    std::vector<Json> entries; // in the list's shape
    std::uint64_t matched = 0;
    std::uint64_t total = 0;
};

// The matching items at 1-based positions first to last (every one from
// first on without last), a page of searchPage at a time.
Found Search(Session& session, const Invocation& invocation, std::uint64_t first, std::optional<std::uint64_t> last)
{
    Found found;
    std::optional<Progress> progress;
    for (std::uint64_t start = first - 1;;) {
        const std::uint64_t count = last ? std::min(searchPage, *last - start) : searchPage;
        Json payload = PayloadOf(session.Call(SearchCommand(invocation, start, count), false));
        const auto matched = UnsignedMember(payload, "matched");
        const auto total = UnsignedMember(payload, "total");
        const auto items = payload.find("items");
        if (!matched || !total || items == payload.end() || !items->is_array()) {
            throw Failure{ExitHostError, "the host's answer to the search has no items, match count or total"};
        }
        found.matched = *matched;
        found.total = *total;
        for (const auto& item : *items) {
            found.entries.push_back(ListShaped(item));
        }
        start += items->size();
        if (!last && !progress) {
            progress.emplace("listing", found.matched);
        }
        if (progress) {
            progress->Update(found.entries.size());
        }
        if (items->size() < count || start >= found.matched || (last && start >= *last)) {
            return found;
        }
    }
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
    const std::uint64_t first = invocation.all ? 1 : std::stoull(invocation.start);
    const Found found = invocation.all ? Search(session, invocation, 1, std::nullopt)
                                       : Search(session, invocation, first, std::stoull(invocation.end));
    const bool filtered = Filtered(invocation);
    if (invocation.idsOnly) {
        Json ids = Json::array();
        for (const auto& entry : found.entries) {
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
    if (invocation.global.json) {
        Json typed = Json::array();
        for (const auto& entry : found.entries) {
            typed.push_back(TypedEntry(entry));
        }
        out << DumpJson(typed, 2) << '\n';
        return ExitOk;
    }
    if (found.entries.empty() && found.total > 0) {
        if (filtered && found.matched == 0) {
            out << "No items match; the quarantine holds " << Items(found.total) << ".\n";
            return ExitOk;
        }
        // An empty page past the end is not an empty quarantine.
        out << "No items from position " << first << " on: "
            << (filtered ? std::to_string(found.matched) + " of " + Items(found.total) + " match"
                         : "the quarantine holds " + Items(found.total))
            << ".\n";
        return ExitOk;
    }
    std::vector<ListEntry> table;
    table.reserve(found.entries.size());
    for (const auto& entry : found.entries) {
        table.push_back(ListEntryOf(entry));
    }
    out << FormatItemTable(table, invocation.global.local);
    if (filtered) {
        out << found.matched << " of " << Items(found.total) << " match.\n";
    }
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
