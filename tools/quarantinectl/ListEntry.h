#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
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

} // namespace QuarantineCtl
