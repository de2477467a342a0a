#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace QuarantineCtl {

// Parses one JSON text into the same value nlohmann's parser gives (members
// in their order, a repeated member replacing the first in place), or a
// discarded value when it is not JSON. Faster on the host's replies: each
// object is built once from its members, where the library's parser grows
// it member by member and copies the members at every reallocation.
nlohmann::ordered_json ParseJson(std::string_view text);

} // namespace QuarantineCtl
