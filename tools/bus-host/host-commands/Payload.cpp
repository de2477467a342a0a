/*
 * Turns a command's JSON into checked C++ values for the handlers. Of takes the payload object out
 * of the message, and the typed readers then look up one member each through Find. A member of the
 * wrong type or range ends in an Error whose text names it, so a handler can pass that text on as
 * its failure. The remaining helpers convert and join text for ids and replies.
 */
#include "Payload.h"

#include <cmath>

#include "Ostrel/Text.h"

namespace BusHost::Payload {

namespace Text = Nimbex::Utilities::Text;
using Nimbex::Utilities::QuarantineItem;

namespace {

std::string Quoted(const char* name)
{
    return std::string("The member \"") + name + "\"";
}

// The result points into the payload and is valid only while that lives unchanged. A member that
// is present but null is found, so the readers refuse it as a wrong type and do not treat it as
// missing.
const Json* Find(const Json& payload, const char* name)
{
    const auto it = payload.find(name);
    return it == payload.end() ? nullptr : &*it;
}

} // namespace

Json Of(const IMessage& command)
{
    Json message = Json::parse(Text::ToUtf8(command.GetJson()));
    const auto it = message.find("payload");
    // A null payload counts as none, so both give an empty object and the readers then decide
    // which members are required.
    if (it == message.end() || it->is_null()) {
        return Json::object();
    }
    if (!it->is_object()) {
        throw Error("The member \"payload\" must be an object");
    }
    return std::move(*it);
}

std::optional<std::uint64_t> Integer(const Json& payload, const char* name, std::uint64_t low, std::uint64_t high,
                                     bool required)
{
    const Json* value = Find(payload, name);
    if (value == nullptr) {
        if (required) {
            throw Error(Quoted(name) + " is missing");
        }
        return std::nullopt;
    }
    // A whole number written as a fraction is accepted: 3.0 passes as 3, while 3.5 and -1 are
    // refused. The bound of 1.8e19 lies just below 2^64, which keeps the cast to 64 bits defined.
    const bool integer = value->is_number_unsigned() ||
                         (value->is_number_float() && std::floor(value->get<double>()) == value->get<double>() &&
                          value->get<double>() >= 0 && value->get<double>() < 1.8e19);
    const std::uint64_t number = !integer                      ? 0
                                 : value->is_number_unsigned() ? value->get<std::uint64_t>()
                                                               : static_cast<std::uint64_t>(value->get<double>());
    // The test of the type comes first because a refused value was set to 0, which may itself lie
    // within the range.
    if (!integer || number < low || number > high) {
        throw Error(Quoted(name) + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return number;
}

std::optional<double> Number(const Json& payload, const char* name)
{
    const Json* value = Find(payload, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The negated comparison also refuses a value that is not a number, which a plain "less than
    // 0" would let through.
    if (!value->is_number() || !(value->get<double>() >= 0) || !std::isfinite(value->get<double>())) {
        throw Error(Quoted(name) + " must be a number of at least 0");
    }
    return value->get<double>();
}

std::optional<bool> Boolean(const Json& payload, const char* name)
{
    const Json* value = Find(payload, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw Error(Quoted(name) + " must be true or false");
    }
    return value->get<bool>();
}

std::string String(const Json& payload, const char* name)
{
    const Json* value = Find(payload, name);
    if (value == nullptr) {
        throw Error(Quoted(name) + " is missing");
    }
    if (!value->is_string()) {
        throw Error(Quoted(name) + " must be a string");
    }
    return value->get<std::string>();
}

std::vector<std::string> Strings(const Json& payload, const char* name, std::size_t most)
{
    const Json* value = Find(payload, name);
    if (value == nullptr) {
        throw Error(Quoted(name) + " is missing");
    }
    const std::string shape = Quoted(name) + " must be an array of 1 to " + std::to_string(most) + " ids";
    // An empty array is refused like a wrong type. Order and duplicates are kept as the client
    // sent them.
    if (!value->is_array() || value->empty() || value->size() > most) {
        throw Error(shape);
    }
    std::vector<std::string> texts;
    for (const auto& each : *value) {
        if (!each.is_string()) {
            throw Error(shape);
        }
        texts.push_back(each.get<std::string>());
    }
    return texts;
}

std::wstring Wide(const std::string& utf8)
{
    return Text::FromUtf8Lossy(utf8);
}

std::string Narrow(const std::wstring& wide)
{
    return Text::ToUtf8(wide);
}

const char* TypeText(QuarantineItem::ItemType type)
{
    switch (type) {
    case QuarantineItem::Mail:
        return "mail";
    case QuarantineItem::Url:
        return "url";
    // Any type other than mail and url is shown as a file.
    default:
        return "file";
    }
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const auto& text : texts) {
        joined += (joined.empty() ? "" : ", ") + text;
    }
    return joined;
}

} // namespace BusHost::Payload
