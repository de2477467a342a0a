#include "Progress.h"

#include <unistd.h>

#include "Output.h"

namespace QuarantineCtl {
namespace {

void Write(const std::string& text)
{
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// The progress drawn last, if it is still there; the program has one thread.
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
    if (!terminal) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (shown && now - last < std::chrono::milliseconds(100)) {
        return;
    }
    last = now;
    shown = true;
    current = this;
    // Bytes read as sizes ("12.5 MiB of 286.0 MiB"), anything else as counts.
    const bool bytes = unit == "bytes";
    const auto text = [bytes](std::size_t count) { return bytes ? FormatBytes(count) : std::to_string(count); };
    std::string line = "\r\x1b[K" + what + ": " + text(done);
    if (total > 0) {
        line += " of " + text(total);
    }
    Write(bytes ? line : line + " " + unit);
}

} // namespace QuarantineCtl
