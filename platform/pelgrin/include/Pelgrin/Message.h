#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "IMessage.h"
#include "IMessageBus.h"

namespace Nimbex::Utilities {

// A bus message held as one JSON object whose members keep their order:
//   {"type", "name", "id", ["success" on replies], "payload": {...}, [extras]}
// Every operation locks the message, so any thread may use it at any time.
// Dotted keys address members from the root; a key segment may not be empty.
class Message : public IMessage {
public:
    // Objects nested deeper than this (the message itself is level 1) are refused.
    static constexpr int MaxDepth = 64;

    // A message with an empty payload; `sender` is the client that sent it
    // (0: none).
    Message(const std::wstring& type, const std::wstring& name, const std::wstring& id,
            IMessageBus::SubscriberId sender = 0);

    // A message over the given object as it is. Throws std::invalid_argument
    // when `object` is not a JSON object. A missing "payload" is added.
    static std::shared_ptr<Message> FromJson(nlohmann::ordered_json object, IMessageBus::SubscriberId sender);
    // A reply to the command: its name and id, the success flag and an empty
    // payload. The reply goes to the command's sender and, once sent, marks
    // the command as replied (when the command is a Message).
    static std::shared_ptr<Message> ReplyTo(const std::shared_ptr<IMessage>& command, bool success);

    // Throws std::invalid_argument for an empty key segment, a key or value
    // that is not valid Unicode, or a segment that names a non-object value.
    void SetValue(const wchar_t* key, const wchar_t* value) override;
    // Throws std::invalid_argument for text that is not one JSON object or
    // nests deeper than MaxDepth. Text of objects, arrays and strings only
    // (what a tree writer gives) is checked and kept in its wire form in one
    // pass; its values are read into the object only when one is asked for.
    void SetPayload(const std::wstring& json) override;
    std::wstring GetValue(const wchar_t* key) const override;
    std::wstring GetType() const override;
    std::wstring GetName() const override;
    std::wstring GetJson() const override;
    std::wstring GetId() const override;
    void RemoveMember(const wchar_t* name) override;
    bool IsSuccess() const override;

    // A copy of the whole object.
    nlohmann::ordered_json ToJsonObject() const;
    // The message as one line of compact UTF-8 JSON, without a line end (the
    // text has room for one). With a payload kept as wire text, the line is
    // made on each call around that text (copied once, into the line); else
    // it is made once and kept until the message changes.
    std::string ToWire() const;
    // A command's sender; for a reply, the sender of its command (the client
    // it goes to); 0 for none.
    IMessageBus::SubscriberId Sender() const { return sender; }

    // The command this reply answers, while it lives (replies only).
    std::shared_ptr<Message> AnsweredCommand() const { return answered.lock(); }
    // Marks a command as having its reply sent.
    void MarkReplied() { replied.store(true); }
    bool IsReplied() const { return replied.load(); }

    // Only this class can make the key for the object-taking constructor.
    class FromObject {
        FromObject() = default;
        friend class Message;
    };
    // Use FromJson.
    Message(FromObject, nlohmann::ordered_json object, IMessageBus::SubscriberId sender);

private:
    std::wstring TopLevelString(const char* member) const;
    // With the lock held: reads a payload kept as wire text into the object.
    void ReadPayloadIn() const;
    // With the lock held: the message changes, its wire text is stale.
    void Changed() { wire.clear(); }

    mutable std::mutex mutex;
    // The payload member holds an empty object while payloadWire holds it.
    mutable nlohmann::ordered_json json;
    mutable std::string payloadWire;
    mutable bool payloadIsWire = false;
    mutable std::string wire;
    const IMessageBus::SubscriberId sender;
    std::weak_ptr<Message> answered;
    std::atomic<bool> replied{false};
};

// Parses JSON text into an object-preserving value, refusing text that nests
// deeper than `maxDepth`, or holds a NUL byte outside a string, before the
// parser sees it (a NUL inside a string the parser refuses itself). Throws
// std::invalid_argument with the reason ("invalid JSON: ...", "JSON nests
// deeper than 64 levels").
nlohmann::ordered_json ParseBusJson(const std::string& utf8, int maxDepth = Message::MaxDepth);

} // namespace Nimbex::Utilities
