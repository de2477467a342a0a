#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "IMessageBus.h"

namespace TestSupport {

// A bus client that keeps what the bus delivers to it, from any thread.
class RecordingClient : public IMessageSubscriber {
public:
    using Message = std::shared_ptr<IMessage>;

    void Deliver(Message message) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    // What arrived since the last call.
    std::vector<Message> Take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }

private:
    std::mutex mutex;
    std::vector<Message> messages;
};

} // namespace TestSupport
