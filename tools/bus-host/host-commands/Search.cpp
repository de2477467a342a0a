/*
 * Turns a search request into a Quarantine::SearchQuery, runs it on the store and replies with one
 * page of items plus the counts a client needs for paging. QueryOf does all the checking and
 * throws Payload::Error on the first bad member, so the store sees only queries within the limits
 * below. Entry then shapes each item for the reply.
 */
#include <limits>

#include "HostCommands.h"
#include "Payload.h"

namespace BusHost {

using Nimbex::Utilities::Quarantine;
using Nimbex::Utilities::QuarantineItem;

namespace {

constexpr std::uint64_t MostPerPage = 1000;
constexpr std::size_t LongestText = 1000;
// The highest second that fits a signed 64-bit value, so the casts of "since" and "until" in
// QueryOf cannot turn negative.
constexpr auto LatestSecond = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A text member of at most LongestText bytes; "" when missing.
std::string Filter(const HostCommands::Json& payload, const char* name)
{
    if (!payload.contains(name)) {
        return {};
    }
    std::string text = Payload::String(payload, name);
    // The limit counts bytes, so text with characters outside ASCII reaches it with fewer than
    // 1000 characters.
    if (text.size() > LongestText) {
        throw Payload::Error(std::string("The member \"") + name + "\" must be at most " + std::to_string(LongestText) +
                             " bytes long");
    }
    return text;
}

// The member as one of the words, by its place; nothing when missing.
template <std::size_t N>
std::optional<std::size_t> Word(const HostCommands::Json& payload, const char* name, const char* const (&words)[N])
{
    if (!payload.contains(name)) {
        return std::nullopt;
    }
    const auto& value = payload.at(name);
    for (std::size_t i = 0; i < N; ++i) {
        // A value that is not a string matches no word and ends in the same error as an unknown
        // word.
        if (value.is_string() && value.get<std::string>() == words[i]) {
            return i;
        }
    }
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        // Joins the words with commas and a final "or": the three types read "file", "mail" or
        // "url".
        list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + "\"" + words[i] + "\"";
    }
    throw Payload::Error(std::string("The member \"") + name + "\" must be " + list);
}

Quarantine::SearchQuery QueryOf(const HostCommands::Json& payload)
{
    // The place of a word is cast straight to the enum's value, here and for Orders. Both lists
    // must therefore keep the order of their enums, or a search would silently filter or sort by
    // the wrong thing.
    static constexpr const char* Types[] = {"file", "mail", "url"};
    static constexpr const char* Orders[] = {"time", "name", "threat", "size"};
    Quarantine::SearchQuery query;
    query.text = Filter(payload, "text");
    query.threat = Filter(payload, "threat");
    // A missing "clean" arrives as no value, which is different from false.
    query.clean = Payload::Boolean(payload, "clean");
    // Tests whether there is a place, not its value, so "file" at place 0 still sets the type.
    if (const auto type = Word(payload, "type", Types)) {
        query.type = static_cast<QuarantineItem::ItemType>(*type);
    }
    if (const auto since = Payload::Integer(payload, "since", 0, LatestSecond, false)) {
        query.since = static_cast<std::int64_t>(*since);
    }
    if (const auto until = Payload::Integer(payload, "until", 0, LatestSecond, false)) {
        query.until = static_cast<std::int64_t>(*until);
    }
    // Equal bounds pass, which allows a search for a single second.
    if (query.since && query.until && *query.until < *query.since) {
        throw Payload::Error("The member \"until\" must not be before \"since\"");
    }
    if (const auto order = Word(payload, "sort", Orders)) {
        query.order = static_cast<Quarantine::SearchQuery::Order>(*order);
    }
    query.reverse = Payload::Boolean(payload, "reverse").value_or(false);
    query.start = Payload::Integer(payload, "start", 0, std::numeric_limits<std::uint32_t>::max(), false).value_or(0);
    // A page has 50 items unless the client asks for 1 to 1000; 0 is refused.
    query.count = Payload::Integer(payload, "count", 1, MostPerPage, false).value_or(50);
    return query;
}

HostCommands::Json Entry(const QuarantineItem& item)
{
    HostCommands::Json json = HostCommands::Json::object();
    json["id"] = Payload::Narrow(item.GetFilePath());
    json["filename"] = Payload::Narrow(item.GetSourceFileName());
    // The original path is kept byte-exact; shown here as text.
    json["originalpath"] = Payload::Narrow(Payload::Wide(item.GetOriginalPath()));
    json["threat"] = Payload::Narrow(item.GetThreatName());
    json["size"] = item.GetSize();
    json["type"] = Payload::TypeText(item.GetType());
    // The time goes out twice: as text under "timestamp" and as seconds since 1970 under "time",
    // the unit that "since" and "until" take.
    json["timestamp"] = Payload::Narrow(item.GetTimeStamp().ToString());
    json["time"] = item.GetTimeStamp().ToUnixSeconds();
    json["clean"] = item.IsClean();
    return json;
}

} // namespace

void HostCommands::HandleSearch(const Command& command)
{
    Quarantine::SearchQuery query;
    try {
        query = QueryOf(Payload::Of(*command));
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    const Quarantine::SearchResult result = store->Search(query);
    Json items = Json::array();
    for (const auto& item : result.page) {
        items.push_back(Entry(*item));
    }
    // "start" repeats the offset used, also when the client left it out and 0 was taken, so a
    // client can work out the next page from the reply alone.
    Reply(command, true,
          Json{{"matched", result.matched}, {"total", result.total}, {"start", query.start}, {"items", items}});
}

} // namespace BusHost
