// count, list and show: the commands that only read.

#include <iostream>
#include <map>
#include <utility>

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

std::uint64_t ItemCount(Session& session)
{
    const Json payload = PayloadOf(session.Call(Command("quarantine.getfilecount", Json::object()), false));
    if (!payload.contains("filecount") || !payload["filecount"].is_string()) {
        throw Failure{ExitHostError, "the host's answer has no file count"};
    }
    try {
        return std::stoull(payload["filecount"].get<std::string>());
    } catch (const std::logic_error&) {
        throw Failure{ExitHostError, "the host's file count is not a number"};
    }
}

// The entries at 1-based positions first to last; fewer at the end of the store.
Json Page(Session& session, std::uint64_t first, std::uint64_t last)
{
    Json payload = PayloadOf(session.Call(
        Command("quarantine.getfiles", {{"start", std::to_string(first)}, {"end", std::to_string(last)}}), false));
    if (!payload.contains("quarantinelist")) {
        throw Failure{ExitHostError, "the host's answer has no quarantine list"};
    }
    Json& list = payload["quarantinelist"];
    if (list.is_string() && list.get<std::string>().empty()) {
        return Json::array();
    }
    if (!list.is_array()) {
        throw Failure{ExitHostError, "the host sent a quarantine list that is not a list"};
    }
    return std::move(list);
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
    for (const auto& item : LookUp(session, ids).found) {
        threats[TextOf(item, "id")] = TextOf(item, "threat");
    }
    for (auto& entry : page) {
        if (const auto found = threats.find(TextOf(entry, "id")); found != threats.end() && entry.is_object()) {
            entry["threat"] = found->second;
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
    if (invocation.global.json) {
        Json typed = Json::array();
        for (const auto& entry : list) {
            typed.push_back(TypedEntry(entry));
        }
        out << DumpJson(typed, 2) << '\n';
    } else {
        out << FormatItemTable(list);
    }
    return ExitOk;
}

int ShowItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err)
{
    const Lookup lookup = LookUp(session, ResolveIds(session, invocation.ids));
    if (invocation.global.json) {
        out << DumpJson(Json(lookup.found), 2) << '\n';
    } else {
        for (std::size_t at = 0; at < lookup.found.size(); ++at) {
            out << (at == 0 ? "" : "\n") << FormatDetails(lookup.found[at]);
        }
    }
    if (!lookup.missing.empty()) {
        err << "quarantinectl: not in the quarantine: " << Printable(Joined(lookup.missing)) << '\n';
        return ExitHostError;
    }
    return ExitOk;
}

} // namespace QuarantineCtl
