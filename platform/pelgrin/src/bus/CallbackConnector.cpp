/*
 * Turns log calls into single escaped lines on a sink, and holds the bus provider, host name and
 * settings path for its users. A text that passes the level check is joined with the time and its
 * level, and counted once the sink has taken the whole line.
 */
#include "Pelgrin/CallbackConnector.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "BusLogSink.h"
#include "Ostrel/NxTime.h"
#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

std::string TimeStamp()
{
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t seconds = now / 1000;
    std::int64_t millis = now % 1000;
    // Division rounds toward zero, so a time before 1970 needs a borrow: -1500 ms gives -1 and
    // -500, which become -2 and 500.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::string text = Text::ToUtf8(NxTime::FromUnixSeconds(seconds).ToString());
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03d", static_cast<int>(millis));
    text.insert(text.size() - 1, fraction); // before the closing 'Z'
    return text;
}

void AppendHexEscape(std::wstring& out, const wchar_t* prefix, unsigned value, int digits)
{
    static constexpr wchar_t Hex[] = L"0123456789abcdef";
    out += prefix;
    // Highest digit first: 0x1b with two digits is shifted by 4, then 0, giving "1b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += Hex[(value >> shift) & 0xF];
}

} // namespace

CallbackConnector::CallbackConnector(std::shared_ptr<IMessageBusProvider> provider, std::wstring hostName,
                                     const std::wstring& logFile, std::wstring settingsPath)
    : provider(std::move(provider)), hostName(std::move(hostName)), settingsPath(std::move(settingsPath))
{
    // Needs this->, because the parameter of the same name has already been moved from.
    if (!this->provider)
        throw std::invalid_argument("a callback connector needs a bus provider");
    sink = logFile.empty() ? std::make_unique<BusLogSink>() : std::make_unique<BusLogSink>(Text::ToUtf8(logFile));
}

CallbackConnector::~CallbackConnector() = default;

std::shared_ptr<IMessageBusProvider> CallbackConnector::GetBusProvider()
{
    return provider;
}

std::wstring CallbackConnector::GetHostName() const
{
    return hostName;
}

int CallbackConnector::GetLogLevel() const
{
    return logLevel.load();
}

void CallbackConnector::SetLogLevel(int level)
{
    logLevel.store(level);
}

std::wstring CallbackConnector::GetSettingsPath() const
{
    return settingsPath;
}

void CallbackConnector::Flush()
{
    sink->Sync();
}

unsigned long long CallbackConnector::GetLogCount() const
{
    return logCount.load();
}

// Keeps a text on one line and its escapes unambiguous: a line feed becomes \n, while a backslash
// followed by n becomes \\n.
std::string CallbackConnector::EscapeForLog(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        // Where wchar_t is signed, a negative value becomes one above 0x10FFFF and ends as U+FFFD.
        const auto value = static_cast<std::uint32_t>(c);
        if (c == L'\\')
            out += L"\\\\";
        else if (c == L'\n')
            out += L"\\n";
        else if (c == L'\r')
            out += L"\\r";
        else if (c == L'\t')
            out += L"\\t";
        else if (value < 0x20 || value == 0x7F || (value >= 0x80 && value <= 0x9F))
            AppendHexEscape(out, L"\\x", value, 2);
        else if (value == 0x2028 || value == 0x2029)
            AppendHexEscape(out, L"\\u", value, 4);
        else if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            out += L'\uFFFD';
        else
            out += c;
    }
    return Text::ToUtf8(out);
}

// False means either that the level was below the threshold or that the write failed; neither is
// counted.
bool CallbackConnector::Log(int level, const std::wstring& text)
{
    if (level < logLevel.load())
        return false;
    std::string line = TimeStamp() + " [" + std::to_string(level) + "] " + EscapeForLog(text) + "\n";
    if (!sink->Write(line))
        return false;
    ++logCount;
    return true;
}

} // namespace Nimbex::Utilities
