#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "IMessage.h"
#include "Pelgrin/QuarantineItem.h"

// Reading the typed payload of a host command, and the JSON shapes its
// replies share.
namespace BusHost::Payload {

using Json = nlohmann::ordered_json;

// A member is missing or has the wrong type or value; the text names it and
// is the reply's "errormsg".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command's "payload" object (an empty one when it has none). Throws Error
// when the payload is not an object.
Json Of(const IMessage& command);

// An integer member from low to high; nothing when missing and not required.
std::optional<std::uint64_t> Integer(const Json& payload, const char* name, std::uint64_t low, std::uint64_t high,
                                     bool required);
// A non-negative number (fractions allowed); nothing when missing.
std::optional<double> Number(const Json& payload, const char* name);
std::optional<bool> Boolean(const Json& payload, const char* name);
std::string String(const Json& payload, const char* name);
// An array of 1 to most strings.
std::vector<std::string> Strings(const Json& payload, const char* name, std::size_t most);

// The id as wide text (ids come from JSON, so they are valid UTF-8).
std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// "file", "mail" or "url".
const char* TypeText(Nimbex::Utilities::QuarantineItem::ItemType type);

// The texts joined by ", ".
std::string Joined(const std::vector<std::string>& texts);

} // namespace BusHost::Payload
