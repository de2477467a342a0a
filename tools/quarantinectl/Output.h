#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include <nlohmann/json.hpp>

#include "ListReader.h"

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
std::string FormatItemTable(const nlohmann::ordered_json& list);
// The same table of entries already read; "?" for a member they lack.
std::string FormatItemTable(const std::vector<ListEntry>& entries);

// One line (no newline) for an event: the out-of-sync event, the list event
// with its item count and file names, or the name and compact payload of any
// other event.
std::string FormatEvent(const nlohmann::ordered_json& event);

// One block of "Name: value" lines for an item's details
// (host.quarantine.details), with the last rescan when the item has one,
// without a trailing empty line.
std::string FormatDetails(const nlohmann::ordered_json& item);

// A list entry (whose values are all texts) with "clean" made a boolean.
nlohmann::ordered_json TypedEntry(const nlohmann::ordered_json& entry);

// The member as a whole number of at least 0, or nothing.
std::optional<std::uint64_t> UnsignedMember(const nlohmann::ordered_json& object, const char* key);

// "512 B", "1.5 KiB", "20.0 MiB".
std::string FormatBytes(std::uint64_t bytes);

// The local time as ISO 8601 with its offset: 2026-05-04T13:45:07+02:00.
std::string IsoTime(std::chrono::system_clock::time_point time);

// Compact JSON that never throws: text that is not valid UTF-8 is replaced.
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

} // namespace QuarantineCtl
