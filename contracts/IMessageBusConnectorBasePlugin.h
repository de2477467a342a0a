#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "IMessageBus.h"
#include "IMessageBusCallbackConnector.h"

namespace Nimbex::Utilities {

// What a sent event came to: whether the bus delivered it, and the answer a
// reply function received, if any.
struct EventReplyFuture {
    bool delivered = false;
    std::shared_ptr<IMessage> reply;
};

// A plug-in as the host sees it.
class IMessageBusConnectorBasePlugin {
public:
    using CommandHandler = std::function<void(std::shared_ptr<IMessage>)>;
    using ReplyFunction = std::function<void(std::shared_ptr<IMessage>)>;

    // Begins the plug-in's background work; false when it could not start.
    virtual bool Start() = 0;
    // Ends the background work.
    virtual bool Stop() = 0;
    // The dispatching callable for a command name (empty when unknown). It
    // checks the password, runs the handler and catches whatever leaves it.
    virtual CommandHandler GetHandler(const std::wstring& commandName) const = 0;
    virtual std::shared_ptr<IMessageBusCallbackConnector> GetCallbackConnector() const = 0;
    virtual std::shared_ptr<IMessageBus> GetMessageBus() const = 0;
    virtual const std::wstring& PluginId() const = 0;
    virtual std::future<EventReplyFuture> SendEvent(std::shared_ptr<IMessage> event) = 0;
    virtual std::future<EventReplyFuture> SendEvent(std::shared_ptr<IMessage> event, ReplyFunction onReply) = 0;
    // From now on SendEvent delivers nothing (the host is shutting down).
    virtual void RejectAllEvents() = 0;
    virtual ~IMessageBusConnectorBasePlugin() = default;
};

} // namespace Nimbex::Utilities
