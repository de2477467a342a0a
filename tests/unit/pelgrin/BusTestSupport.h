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
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelgrin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

} // namespace BusTest
