#include "Progress.h"

#include <unistd.h>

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
    std::string text = std::to_string(done);
    if (total > 0) {
        text += " of " + std::to_string(total);
    }
    Show(text + " " + unit);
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
