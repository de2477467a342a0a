#pragma once

#include <memory>
#include <string>

#include "IMessageBusProvider.h"

namespace Nimbex::Utilities {

// The host's side of a plug-in: the way to the bus and to the host's log.
// Every operation accepts calls from any thread.
class IMessageBusCallbackConnector {
public:
    // Log levels used by plug-ins.
    static constexpr int LevelDetail = 0;
    static constexpr int LevelNotice = 2;
    static constexpr int LevelError = 4;

    virtual std::shared_ptr<IMessageBusProvider> GetBusProvider() = 0;
    // The host's name, for log lines and diagnostics.
    virtual std::wstring GetHostName() const = 0;
    // The lowest level that Log writes.
    virtual int GetLogLevel() const = 0;
    virtual void SetLogLevel(int level) = 0;
    // Where the host keeps its settings file (empty when it has none).
    virtual std::wstring GetSettingsPath() const = 0;
    // Flushes the log.
    virtual void Flush() = 0;
    // Messages written so far (for diagnostics).
    virtual unsigned long long GetLogCount() const = 0;
    // Writes one log line at the level (0 detail, 2 notice, 4 error).
    virtual bool Log(int level, const std::wstring& text) = 0;
    virtual ~IMessageBusCallbackConnector() = default;
};

} // namespace Nimbex::Utilities
