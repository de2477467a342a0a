#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "IMessageBus.h"

namespace Nimbex::Utilities {

// The in-process message bus. Every operation may be called from any thread.
// Deliveries and command routes run on the thread that called Send, outside
// the bus's own locks, so a subscriber or route may use the bus again.
class MessageBus : public IMessageBus {
public:
    MessageBus();
    ~MessageBus() override;

    // Ids start at 1 and only grow.
    SubscriberId Subscribe(std::shared_ptr<IMessageSubscriber> subscriber) override;
    // Waits for deliveries to that subscriber running on other threads; from
    // inside the subscriber's own Deliver it returns at once. Unknown ids are
    // ignored.
    void Unsubscribe(SubscriberId id) override;
    // Ids are "cmd-<n>" / "evt-<n>" from one process-wide counter.
    std::shared_ptr<IMessage> CreateCommand(const std::wstring& name, SubscriberId sender) override;
    std::shared_ptr<IMessage> CreateEvent(const std::wstring& name) override;
    // Accepts {"type":"command","name":"...",["id":"..."],["payload":{...}], extras...}.
    // A missing id gets a fresh one; a missing payload an empty one; other
    // members are kept. Throws std::invalid_argument naming the fault.
    std::shared_ptr<IMessage> ParseCommand(const std::string& utf8, SubscriberId sender) override;
    // The same for a line parsed already (by a reader that checked its
    // UTF-8 and depth): checks the members and orders them. Throws
    // std::invalid_argument naming the fault.
    static std::shared_ptr<IMessage> CommandFromJson(nlohmann::ordered_json parsed, SubscriberId sender);
    // Replaces an earlier route of that name.
    void AddCommandRoute(const std::wstring& name, CommandRoute route) override;
    std::shared_ptr<IMessage> CreateReply(std::shared_ptr<IMessage> command, bool success) override;
    // Waits for calls of the route running on other threads; after it
    // returns, the route is not called again.
    void RemoveCommandRoute(const std::wstring& name) override;
    bool HasReply(const std::shared_ptr<IMessage>& command) const override;
    // A reply goes to the sender of its command (false when that sender is
    // gone or unknown), an event to every subscriber (true), a command to its
    // route on this thread (false when there is none). A subscriber or route
    // that throws counts as not delivered; the exception does not leave Send.
    bool Send(std::shared_ptr<IMessage> message) override;

    // Fresh message id with the prefix, from the process-wide counter.
    static std::wstring NextId(const wchar_t* prefix);

private:
    struct Guard;
    struct Subscriber;
    struct Route;

    mutable std::shared_mutex mutex;
    std::atomic<SubscriberId> nextSubscriber{1};
    std::map<SubscriberId, std::shared_ptr<Subscriber>> subscribers;
    std::map<std::wstring, std::shared_ptr<Route>> routes;
};

} // namespace Nimbex::Utilities
