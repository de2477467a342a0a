#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace QuarantineCtl {

// The columns of the item table, in their order, and the list entry's
// member each one shows.
enum ListColumn : std::size_t { FileNameColumn, TimeColumn, CleanColumn, TypeColumn, ThreatColumn, IdColumn };
inline constexpr std::array<const char*, 6> listKeys{"filename", "timestamp", "clean", "type", "threat", "id"};

// One entry of a page as the table and the details lookup see it: the text
// of each column's member, nothing where the member is missing or not a
// text.
struct ListEntry {
    bool object = true; // false for an entry that is not a JSON object
    std::array<std::optional<std::string>, 6> texts;
};

ListEntry ListEntryOf(const nlohmann::ordered_json& entry);

// How a reader saw one line from the host.
enum class LineKind {
    Other,   // not the reply looked for: an event, another reply, not JSON
    Reply,   // the reply, read whole
    Unusual, // a line to read as a whole JSON value instead (it may or may not be the reply)
};

// Reads the reply to one command straight from its text into what the item
// table needs, without building the JSON value, as long as the reply has the
// shape the host gives it: a reply that succeeded, each member named once,
// the list of the payload an array of objects ("quarantinelist" of
// quarantine.getfiles may also be ""), the members the table needs texts.
// Anything else is Unusual, so that the caller reads the line as before and
// reaches the same result or error.
class ReplyReader {
public:
    // "quarantinelist" entries of a quarantine.getfiles reply, or the "id"
    // and "threat" of the "items" of a host.quarantine.details reply.
    enum class Shape { Page, Details };
    explicit ReplyReader(Shape shape) : shape(shape) {}

    // id: the id of the command whose reply is looked for.
    LineKind Read(const std::string& line, const std::string& id);

    // Of the last line read as a Reply: the entries of the page (Page) ...
    std::vector<ListEntry> entries;
    // ... or each item's id and threat, "" where missing (Details).
    std::vector<std::pair<std::string, std::string>> threats;

private:
    Shape shape;
};

} // namespace QuarantineCtl
