#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace QuarantineCtl {

// Parses one JSON text into the same value nlohmann's parser gives (members
// in their order, a repeated member replacing the first in place), or a
// discarded value when it is not JSON. A list run spends most of its own
// time reading the host's replies, so they are read with RapidJSON's
// reader, which is faster, and each object is built once from its
// members. Any text that reader does not take as it is goes to nlohmann's
// parser, so the rare cases where the two differ get the same answer.
nlohmann::ordered_json ParseJson(const std::string& text);

} // namespace QuarantineCtl
