#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "IMessageBusCallbackConnector.h"

namespace Nimbex::Utilities {

class BusLogSink;

// The host's connector: the way to the bus and the host's log. Log lines
// look like "2026-12-22T15:16:54.123Z [4] text" (UTC, milliseconds). Control
// characters, line and paragraph separators and backslashes in the text are
// written as escapes (\n, \r, \t, \x1b, \u2028, \\), and values that are no
// Unicode scalar value as U+FFFD, so every call gives exactly one line.
class CallbackConnector : public IMessageBusCallbackConnector {
public:
    // Logs to standard error when `logFile` is empty, else appends to that
    // file (created with mode 0600). Throws std::invalid_argument for an
    // empty provider and std::runtime_error naming the file when it cannot be
    // opened.
    explicit CallbackConnector(std::shared_ptr<IMessageBusProvider> provider, std::wstring hostName = L"bus-host",
                               const std::wstring& logFile = L"", std::wstring settingsPath = L"");
    ~CallbackConnector() override;

    std::shared_ptr<IMessageBusProvider> GetBusProvider() override;
    std::wstring GetHostName() const override;
    int GetLogLevel() const override;
    void SetLogLevel(int level) override;
    std::wstring GetSettingsPath() const override;
    // Forces a log file's lines to disk.
    void Flush() override;
    // Lines written so far.
    unsigned long long GetLogCount() const override;
    // Writes the line when `level` is at least the log level; false when it
    // was below the level or could not be written.
    bool Log(int level, const std::wstring& text) override;

    // The text as it appears in a log line (escaped, UTF-8).
    static std::string EscapeForLog(const std::wstring& text);

private:
    const std::shared_ptr<IMessageBusProvider> provider;
    const std::wstring hostName;
    const std::wstring settingsPath;
    std::unique_ptr<BusLogSink> sink;
    std::atomic<int> logLevel{0};
    std::atomic<unsigned long long> logCount{0};
};

} // namespace Nimbex::Utilities
