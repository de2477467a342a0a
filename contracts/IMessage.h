#pragma once

#include <string>

// One bus message: a command, a reply or an event. Values are addressed by
// dotted keys from the root ("payload.filecount"). Implementations accept
// calls from several threads.
class IMessage {
public:
    // Stores the text value under the dotted key, creating objects on the way.
    virtual void SetValue(const wchar_t* key, const wchar_t* value) = 0;
    // Makes the JSON object in the text the message's payload; throws
    // std::invalid_argument when the text is not one JSON object.
    virtual void SetPayload(const std::wstring& json) = 0;
    // The text of a string, number or Boolean under the key; empty for a
    // missing key, null, object or array.
    virtual std::wstring GetValue(const wchar_t* key) const = 0;
    // "command", "reply" or "event".
    virtual std::wstring GetType() const = 0;
    // The command or event name; a reply carries its command's name.
    virtual std::wstring GetName() const = 0;
    // The whole message as wide JSON text with a top-level "payload" member.
    virtual std::wstring GetJson() const = 0;
    // The message id; a reply carries the id of its command.
    virtual std::wstring GetId() const = 0;
    // Removes the top-level member of that name, if present.
    virtual void RemoveMember(const wchar_t* name) = 0;
    // Replies only: the success flag (false for other messages).
    virtual bool IsSuccess() const = 0;
    virtual ~IMessage() = default;
};
