// The bus's command parsing and the message calls a handler makes, on
// arbitrary bytes. The first line is the command; the rest is offered to
// SetPayload. Invariants: only std::invalid_argument leaves the parser and
// the setters; a parsed command's JSON parses again to the same value; the
// host's line handler never throws and answers every refused line with an
// error reply that is itself valid JSON; a payload text is refused, or put
// on the wire, exactly as parsing it into the message's object would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "LineHandler.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBus.h"
#include "Wire.h"

using namespace Nimbex::Utilities;
using Json = nlohmann::ordered_json;

namespace {

constexpr IMessageBus::SubscriberId Sender = 1;

MessageBus& Bus()
{
    static MessageBus bus;
    return bus;
}

// The wire line of a message parses back to the message's own object.
void CheckWire(const std::shared_ptr<IMessage>& message)
{
    const auto* own = dynamic_cast<const Message*>(message.get());
    FUZZ_CHECK(own != nullptr);
    const std::string line = BusHost::WireLine(*message);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(Json::parse(line) == own->ToJsonObject());
}

// Reading every payload member by its dotted key gives its text or nothing,
// and never throws.
void CheckValues(const std::shared_ptr<IMessage>& command, const Json& object)
{
    for (const auto& [key, value] : object.at("payload").items()) {
        const std::wstring dotted = L"payload." + Text::FromUtf8Lossy(key);
        const std::wstring text = command->GetValue(dotted.c_str());
        // GetValue takes its key as a C string, so a key holding NUL cannot be
        // named; such a key is only checked not to throw.
        const bool nameable = !key.empty() && key.find('.') == std::string::npos && key.find('\0') == std::string::npos;
        if (value.is_string() && nameable) {
            FUZZ_CHECK(text == Text::FromUtf8Lossy(value.get_ref<const std::string&>()));
        }
        if (value.is_object() || value.is_array() || value.is_null()) {
            FUZZ_CHECK(text.empty());
        }
    }
    for (const wchar_t* key : {L"", L".", L"payload.", L"payload..x", L"name", L"id", L"payload.items"}) {
        command->GetValue(key);
    }
}

void CheckCommand(const std::shared_ptr<IMessage>& command, const std::string& rest)
{
    const auto* own = dynamic_cast<const Message*>(command.get());
    FUZZ_CHECK(own != nullptr);
    const Json object = own->ToJsonObject();
    FUZZ_CHECK(object.at("type") == "command");
    FUZZ_CHECK(object.at("payload").is_object());

    // GetJson is what handlers and the host see; it parses again to the same value.
    const std::string text = Text::ToUtf8(command->GetJson());
    FUZZ_CHECK(ParseBusJson(text) == object);
    FUZZ_CHECK(dynamic_cast<const Message&>(*Bus().ParseCommand(text, Sender)).ToJsonObject() == object);

    CheckValues(command, object);
    CheckWire(command);

    auto reply = Bus().CreateReply(command, false);
    FUZZ_CHECK(reply->GetName() == command->GetName());
    FUZZ_CHECK(reply->GetId() == command->GetId());
    try {
        reply->SetPayload(Text::FromUtf8Lossy(rest));
    } catch (const std::invalid_argument&) {
        // Not one JSON object: refused, the reply keeps its empty payload.
    }
    reply->SetValue(L"payload.errormsg", command->GetName().c_str());
    CheckWire(reply);
}

void CheckPayloadText(const std::wstring& text)
{
    auto set = std::make_shared<Message>(L"event", L"service.quarantine", L"evt-1");
    bool refused = false;
    try {
        set->SetPayload(text);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    Json payload;
    bool parseRefused = false;
    try {
        payload = ParseBusJson(Text::ToUtf8(text));
        parseRefused = !payload.is_object();
    } catch (const std::invalid_argument&) {
        parseRefused = true;
    }
    FUZZ_CHECK(refused == parseRefused);
    if (refused) {
        return;
    }
    Json object = std::make_shared<Message>(L"event", L"service.quarantine", L"evt-1")->ToJsonObject();
    object["payload"] = std::move(payload);
    const auto parsed = Message::FromJson(std::move(object), 0);
    FUZZ_CHECK(set->ToWire() == parsed->ToWire());
    FUZZ_CHECK(set->GetJson() == parsed->GetJson());
}

void CheckLineHandler(const std::string& line)
{
    static const BusHost::LineHandler handler(std::shared_ptr<IMessageBus>(&Bus(), [](IMessageBus*) {}),
                                              [](const std::wstring& name) -> BusHost::LineHandler::CommandHandler {
                                                  if (name == L"quarantine.getfilecount") {
                                                      return [](std::shared_ptr<IMessage>) {};
                                                  }
                                                  return {};
                                              });
    const BusHost::LineVerdict verdict = handler.Handle(line, Sender);
    if (!verdict.Dispatch()) {
        const Json reply = Json::parse(verdict.errorReply);
        FUZZ_CHECK(reply.at("type") == "reply");
        FUZZ_CHECK(reply.at("success") == false);
        FUZZ_CHECK(reply.at("payload").at("errormsg").is_string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string line = input.substr(0, newline);
    const std::string rest = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    CheckLineHandler(line);
    CheckPayloadText(Text::FromUtf8Lossy(rest));
    std::shared_ptr<IMessage> command;
    try {
        command = Bus().ParseCommand(line, Sender);
    } catch (const std::invalid_argument&) {
        return 0; // the documented refusal
    }
    CheckCommand(command, rest);
    return 0;
}
