#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace QuarantineCtl {

// Text that is safe to print on a terminal: bytes that are not valid UTF-8
// and control characters are shown as \xNN, a backslash as "\\".
std::string Printable(const std::string& text);

// The items of a "quarantinelist" value (an array of entries, or "" for none)
// as an aligned table with the columns FILE NAME, TIME, CLEAN, TYPE and ID,
// one line per item and a header; "No items.\n" for an empty list. Members
// that are missing or not text are shown as "?". Throws std::runtime_error
// when the value is neither an array nor "".
std::string FormatItemTable(const nlohmann::ordered_json& list);

// One line (no newline) for an event: the out-of-sync event, the list event
// with its item count and file names, or the name and compact payload of any
// other event.
std::string FormatEvent(const nlohmann::ordered_json& event);

// Compact JSON that never throws: text that is not valid UTF-8 is replaced.
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

} // namespace QuarantineCtl
