#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "IMessage.h"

// Receives what the bus delivers to one client: the replies to its own
// commands and every event. Deliver may be called from any thread and must
// not block for long.
class IMessageSubscriber {
public:
    virtual void Deliver(std::shared_ptr<IMessage> message) = 0;
    virtual ~IMessageSubscriber() = default;
};

// The message bus. All operations accept concurrent calls.
class IMessageBus {
public:
    using SubscriberId = std::uint64_t;
    using CommandRoute = std::function<void(std::shared_ptr<IMessage>)>;

    // Registers a client; its id is the sender of the commands it creates.
    virtual SubscriberId Subscribe(std::shared_ptr<IMessageSubscriber> subscriber) = 0;
    // After it returns, the subscriber gets no further delivery.
    virtual void Unsubscribe(SubscriberId id) = 0;
    // A new command from the given sender, with a fresh id.
    virtual std::shared_ptr<IMessage> CreateCommand(const std::wstring& name, SubscriberId sender) = 0;
    // A new event message of that name.
    virtual std::shared_ptr<IMessage> CreateEvent(const std::wstring& name) = 0;
    // Parses one UTF-8 wire line from a sender into a command; throws
    // std::invalid_argument with a reason for anything but a well-formed
    // command object.
    virtual std::shared_ptr<IMessage> ParseCommand(const std::string& utf8, SubscriberId sender) = 0;
    // Routes commands of that name, sent through Send, to the route.
    virtual void AddCommandRoute(const std::wstring& name, CommandRoute route) = 0;
    // A new reply to the command, with the success flag.
    virtual std::shared_ptr<IMessage> CreateReply(std::shared_ptr<IMessage> command, bool success) = 0;
    // Removes the route of that command name.
    virtual void RemoveCommandRoute(const std::wstring& name) = 0;
    // True when the command already has its reply sent.
    virtual bool HasReply(const std::shared_ptr<IMessage>& command) const = 0;
    // Delivers the message: a reply to the sender of its command, an event
    // to every subscriber, a command to its route. False when it could not
    // be delivered (no route, sender gone).
    virtual bool Send(std::shared_ptr<IMessage> message) = 0;
    virtual ~IMessageBus() = default;
};
