#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <vector>

#include <nlohmann/json.hpp>

#include "ListEntry.h"

namespace QuarantineCtl {

// Text that is safe to print on a terminal: bytes that are not valid UTF-8
// and control characters are shown as \xNN, a backslash as "\\".
std::string Printable(const std::string& text);

// The items of a "quarantinelist" value (an array of entries, or "" for none)
// as an aligned table with the columns FILE NAME, TIME, CLEAN, TYPE, THREAT
// and ID (the entries' "threat" member, which the list command adds),
// one line per item and a header; "No items.\n" for an empty list. Members
// that are missing or not text are shown as "?". Throws std::runtime_error
// when the value is neither an array nor "".
// With local, the times are shown in the local zone (see ShownTime).
std::string FormatItemTable(const nlohmann::ordered_json& list, bool local = false);
// The same table of entries already read; "?" for a member they lack.
std::string FormatItemTable(const std::vector<ListEntry>& entries, bool local = false);

// One line (no newline) for an event: the out-of-sync event, the list event
// with its item count and file names, or the name and compact payload of any
// other event.
std::string FormatEvent(const nlohmann::ordered_json& event);

// What watch knew of the quarantine at the last list event (or at its start).
struct ListState {
    bool known = false;
    bool whole = false; // the page held every item
    std::uint64_t count = 0;
    std::vector<std::string> ids;             // newest first
    std::map<std::string, std::string> names; // id -> file name
    std::map<std::string, std::string> clean; // id -> "true" or "false"
};

// Reads a page (a "quarantinelist" value) of a quarantine of count items into state.
void ReadListState(ListState& state, const nlohmann::ordered_json& list, std::uint64_t count);

// One line (no newline) for a list event of a quarantine that holds count
// items: the real count, and what changed since state, which it then
// replaces. The event's page may hold only the newest items; what changed is
// exact when both pages held every item, else told from the counts and from
// what the pages show.
std::string FormatListEvent(const std::string& name, const nlohmann::ordered_json& list, std::uint64_t count,
                            ListState& state);
// The same line without the event's name: "3 items in all; added 1: c".
std::string DescribeListChange(const nlohmann::ordered_json& list, std::uint64_t count, ListState& state);

// One block of "Name: value" lines for an item's details
// (host.quarantine.details), with the last rescan when the item has one,
// without a trailing empty line. With local, its times are in the local zone.
std::string FormatDetails(const nlohmann::ordered_json& item, bool local = false);

// A list entry (whose values are all texts) with "clean" made a boolean.
nlohmann::ordered_json TypedEntry(const nlohmann::ordered_json& entry);

// The member as a whole number of at least 0, or nothing.
std::optional<std::uint64_t> UnsignedMember(const nlohmann::ordered_json& object, const char* key);

// Columns a printable text takes on a terminal: one per code point.
std::size_t TextWidth(const std::string& printable);

// "512 B", "1.5 KiB", "20.0 MiB".
std::string FormatBytes(std::uint64_t bytes);

// The time as RFC 3339 to the second: in UTC with "Z" (2026-05-04T11:45:07Z),
// the time the host gives; with local, in the local zone with its offset
// (2026-05-04T13:45:07+02:00).
std::string IsoTime(std::chrono::system_clock::time_point time, bool local = false);
// A time the host sent as UTC text, as IsoTime shows it; text that is not
// such a time stays as it is.
std::string ShownTime(const std::string& hostTime, bool local);

// Compact JSON that never throws: text that is not valid UTF-8 is replaced.
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

} // namespace QuarantineCtl
