#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdlib>

#include "IMessageBus.h"
#include "support/TemporaryFolder.h"

namespace BusTest {

// Keeps every message the bus delivers to it.
class RecordingSubscriber : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage> message) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    std::vector<std::shared_ptr<IMessage>> Messages() const
    {
        std::lock_guard lock(mutex);
        return messages;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<IMessage>> messages;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
    TestSupport::TemporaryFolder folder{"pelgrin-test"};

public:
    std::filesystem::path path = folder.Name();
};

} // namespace BusTest
