/*
 * Builds, reads and edits bus messages kept as one ordered JSON object, and turns them into text.
 * JSON text is checked for nesting before it is parsed, while a payload set as text may stay in
 * compact wire form beside the object, with an empty object holding its place. Functions that need
 * the payload's members parse that text in first; ToWire copies it out unparsed. The functions
 * here that read or change a built message hold its mutex while they touch this state.
 */
#include "Pelgrin/Message.h"

#include <stdexcept>
#include <vector>

#include "CompactJson.h"
#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

using Json = nlohmann::ordered_json;

// Splits at dots, so "payload.a" gives "payload" and "a". An empty key, a leading or trailing dot
// and a doubled dot all throw. The result thus has at least one segment, which SetValue needs when
// it takes back().
std::vector<std::string> SplitKey(const wchar_t* key)
{
    if (key == nullptr)
        throw std::invalid_argument("message key is missing");
    const std::string text = Text::ToUtf8(key);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        if (end == start)
            throw std::invalid_argument("message key '" + text + "' has an empty segment");
        segments.push_back(text.substr(start, end - start));
        if (dot == std::string::npos)
            return segments;
        start = dot + 1;
    }
}

std::wstring Dump(const Json& json)
{
    return Text::FromUtf8Lossy(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

Json ParseBusJson(const std::string& utf8, int maxDepth)
{
    // Count nesting outside strings first, so hostile input is refused
    // before any parser recursion or allocation happens.
    int depth = 0;
    // Brackets inside a string are not nesting. In "a\"{" the backslash makes the scan skip the
    // quote after it, so the string stays open and the brace is not counted.
    bool inString = false;
    bool escaped = false;
    for (const char c : utf8) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth)
                throw std::invalid_argument("JSON nests deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == '}' || c == ']') {
            // A stray closer may take the count below zero; the parser then refuses the text.
            --depth;
        } else if (c == '\0') {
            // The parser would take it for the end of the text and drop the rest.
            throw std::invalid_argument("invalid JSON: the text holds a NUL byte");
        }
    }
    try {
        return Json::parse(utf8);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(std::string("invalid JSON: ") + e.what());
    } catch (const Json::out_of_range&) {
        // A number beyond the range of a double, such as 1e999.
        throw std::invalid_argument("invalid JSON: number out of range");
    } catch (const Json::exception& e) {
        throw std::invalid_argument(std::string("invalid JSON: ") + e.what());
    }
}

Message::Message(const std::wstring& type, const std::wstring& name, const std::wstring& id,
                 IMessageBus::SubscriberId sender)
    : json(Json::object()), sender(sender)
{
    json["type"] = Text::ToUtf8(type);
    json["name"] = Text::ToUtf8(name);
    json["id"] = Text::ToUtf8(id);
    json["payload"] = Json::object();
}

Message::Message(FromObject, Json object, IMessageBus::SubscriberId sender) : json(std::move(object)), sender(sender)
{
    if (!json.contains("payload"))
        json["payload"] = Json::object();
}

std::shared_ptr<Message> Message::FromJson(Json object, IMessageBus::SubscriberId sender)
{
    if (!object.is_object())
        throw std::invalid_argument("a message must be a JSON object");
    return std::make_shared<Message>(FromObject{}, std::move(object), sender);
}

std::shared_ptr<Message> Message::ReplyTo(const std::shared_ptr<IMessage>& command, bool success)
{
    if (!command)
        throw std::invalid_argument("a reply needs a command");
    // Null when the command is another implementation of IMessage; the reply then has sender 0 and
    // no link to the message it answers.
    auto ours = std::dynamic_pointer_cast<Message>(command);
    Json object = Json::object();
    object["type"] = "reply";
    object["name"] = Text::ToUtf8(command->GetName());
    object["id"] = Text::ToUtf8(command->GetId());
    object["success"] = success;
    object["payload"] = Json::object();
    auto reply = std::make_shared<Message>(FromObject{}, std::move(object), ours ? ours->Sender() : 0);
    reply->answered = ours;
    return reply;
}

// Moves a payload kept as wire text into the object. The caller must hold the mutex. It has to run
// before anything looks inside or edits the payload, since until then the object holds only an
// empty placeholder.
void Message::ReadPayloadIn() const
{
    if (!payloadIsWire)
        return;
    json["payload"] = Json::parse(payloadWire);
    payloadWire = std::string();
    payloadIsWire = false;
}

void Message::SetValue(const wchar_t* key, const wchar_t* value)
{
    const auto segments = SplitKey(key);
    std::string text = Text::ToUtf8(value == nullptr ? L"" : value);
    std::lock_guard lock(mutex);
    ReadPayloadIn();
    Changed();
    Json* node = &json;
    // Walks to the parent of the last segment, making objects on the way. operator[] adds an
    // absent member as null, so absent and null are treated alike. A throw can come only before
    // the first object is made, because below a new object everything is absent; a refused key
    // thus leaves no half-built path.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        Json& child = (*node)[segments[i]];
        if (child.is_null())
            child = Json::object();
        else if (!child.is_object())
            throw std::invalid_argument("message key segment '" + segments[i] + "' holds a value, not an object");
        node = &child;
    }
    (*node)[segments.back()] = std::move(text);
}

void Message::SetPayload(const std::wstring& text)
{
    std::string compact;
    if (CompactJsonObject(text, MaxDepth, compact)) {
        std::lock_guard lock(mutex);
        // The placeholder drops the old payload but keeps the member, and its position among the
        // others, for ToWire to find.
        json["payload"] = Json::object();
        payloadWire = std::move(compact);
        payloadIsWire = true;
        Changed();
        return;
    }
    // Parsed and checked before the lock is taken, so that refused text leaves the message as it
    // was.
    Json payload = ParseBusJson(Text::ToUtf8(text));
    if (!payload.is_object())
        throw std::invalid_argument("a payload must be a JSON object");
    std::lock_guard lock(mutex);
    json["payload"] = std::move(payload);
    payloadWire = std::string();
    payloadIsWire = false;
    Changed();
}

std::wstring Message::GetValue(const wchar_t* key) const
{
    std::vector<std::string> segments;
    try {
        // A malformed key reads as an absent one: the caller gets an empty string, where SetValue
        // would throw.
        segments = SplitKey(key);
    } catch (const std::invalid_argument&) {
        return {};
    }
    std::lock_guard lock(mutex);
    ReadPayloadIn();
    const Json* node = &json;
    for (const auto& segment : segments) {
        if (!node->is_object())
            return {};
        const auto it = node->find(segment);
        if (it == node->end())
            return {};
        node = &*it;
    }
    // Strings come back without quotes, booleans and numbers as their JSON text. An object, array
    // or null gives the same empty string as a missing member.
    if (node->is_string())
        return Text::FromUtf8Lossy(node->get_ref<const std::string&>());
    if (node->is_boolean())
        return node->get<bool>() ? L"true" : L"false";
    if (node->is_number())
        return Dump(*node);
    return {};
}

std::wstring Message::TopLevelString(const char* member) const
{
    // The payload is not parsed in here: the callers ask for "type", "name" and "id", which are
    // held in the object itself.
    std::lock_guard lock(mutex);
    const auto it = json.find(member);
    if (it == json.end() || !it->is_string())
        return {};
    return Text::FromUtf8Lossy(it->get_ref<const std::string&>());
}

std::wstring Message::GetType() const
{
    return TopLevelString("type");
}

std::wstring Message::GetName() const
{
    return TopLevelString("name");
}

std::wstring Message::GetId() const
{
    return TopLevelString("id");
}

std::wstring Message::GetJson() const
{
    std::lock_guard lock(mutex);
    ReadPayloadIn();
    return Dump(json);
}

void Message::RemoveMember(const wchar_t* name)
{
    if (name == nullptr)
        return;
    std::string member;
    try {
        member = Text::ToUtf8(name);
    } catch (const std::invalid_argument&) {
        return;
    }
    std::lock_guard lock(mutex);
    // Needed even when the payload itself is removed: with the wire text still pending, a later
    // read would put the member back. The name is one top-level member and is not split at dots.
    ReadPayloadIn();
    Changed();
    json.erase(member);
}

bool Message::IsSuccess() const
{
    std::lock_guard lock(mutex);
    const auto type = json.find("type");
    // A "success" member counts only in a reply, and only as a boolean: the string "true" gives
    // false.
    if (type == json.end() || *type != "reply")
        return false;
    const auto it = json.find("success");
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

Json Message::ToJsonObject() const
{
    // The copy is made before the lock is released, so the caller's object is independent of later
    // changes.
    std::lock_guard lock(mutex);
    ReadPayloadIn();
    return json;
}

std::string Message::ToWire() const
{
    std::lock_guard lock(mutex);
    if (!payloadIsWire) {
        // A non-empty wire is reused as it stands, so every change to the object must empty it
        // first. Invalid UTF-8 is replaced in the dump instead of making it throw.
        if (wire.empty())
            wire = json.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::string line;
        // Leaves room for the caller to append one byte without another allocation.
        line.reserve(wire.size() + 1);
        line = wire;
        return line;
    }
    // Member by member, straight into the line, so the payload's wire text
    // is copied once; the bytes are those of dumping the whole object.
    std::string line;
    line.reserve(payloadWire.size() + 256);
    line += '{';
    bool first = true;
    for (const auto& [key, value] : json.items()) {
        if (!first)
            line += ',';
        first = false;
        // Dumping the key as a JSON string adds its quotes and escapes.
        line += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        line += ':';
        // The object's own value here is the empty placeholder, so the wire text goes out in its
        // stead.
        if (key == "payload")
            line += payloadWire;
        else
            line += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    line += '}';
    return line;
}

} // namespace Nimbex::Utilities
