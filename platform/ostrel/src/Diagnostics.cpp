#include "Ostrel/Diagnostics.h"

#include <mutex>
#include <shared_mutex>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities::Diagnostics {
namespace {

std::shared_mutex& SinkMutex()
{
    static std::shared_mutex mutex;
    return mutex;
}

Sink& CurrentSink()
{
    static Sink sink;
    return sink;
}

} // namespace

void SetSink(Sink sink)
{
    std::unique_lock lock(SinkMutex());
    CurrentSink() = std::move(sink);
}

namespace {

void Report(int level, const std::wstring& text)
{
    try {
        std::shared_lock lock(SinkMutex());
        if (const Sink& sink = CurrentSink()) {
            sink(level, text);
        }
    } catch (...) {
        // A reason that cannot be logged must not turn into a second failure.
    }
}

} // namespace

void Failure(const std::wstring& text)
{
    Report(FailureLevel, text);
}

void Notice(const std::wstring& text)
{
    Report(NoticeLevel, text);
}

void Failure(const std::string& text)
{
    try {
        Failure(Text::FromUtf8Lossy(text));
    } catch (...) {
    }
}

} // namespace Nimbex::Utilities::Diagnostics
