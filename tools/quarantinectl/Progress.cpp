#include "Progress.h"

#include <unistd.h>

#include "Output.h"

namespace QuarantineCtl {
namespace {

void Write(const std::string& text)
{
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// The progress drawn last, if it is still there. One thread at a time draws
// (scan's threads take turns under a lock of their own).
Progress* current = nullptr;

} // namespace

Progress::Progress(std::string what, std::size_t total, std::string unit)
    : what(std::move(what)), total(total), unit(std::move(unit)), terminal(::isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress()
{
    if (shown) {
        Write("\r\x1b[K");
    }
    if (current == this) {
        current = nullptr;
    }
}

void Progress::Pause()
{
    if (current != nullptr && current->shown) {
        Write("\r\x1b[K");
        current->shown = false;
    }
}

void Progress::Update(std::size_t done)
{
    // Bytes read as sizes ("12.5 MiB of 286.0 MiB"), anything else as counts.
    const bool bytes = unit == "bytes";
    const auto count = [bytes](std::size_t n) { return bytes ? FormatBytes(n) : std::to_string(n); };
    std::string text = count(done);
    if (total > 0) {
        text += " of " + count(total);
    }
    Show(bytes ? text : text + " " + unit);
}

bool Progress::Due() const
{
    return terminal && (!shown || std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100));
}

void Progress::Show(const std::string& text)
{
    if (!Due()) {
        return;
    }
    last = std::chrono::steady_clock::now();
    shown = true;
    current = this;
    Write("\r\x1b[K" + what + ": " + text);
}

} // namespace QuarantineCtl
