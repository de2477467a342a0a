#pragma once

#include <functional>
#include <memory>

namespace Nimbex::Utilities {

// Runs an action every interval on a thread of its own. Runs never overlap.
// An exception that leaves the action is caught; the timer goes on.
class TimerThread {
public:
    TimerThread(std::function<void()> action, unsigned int intervalMilliseconds);
    // Stops the timer.
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Starts the thread; the first run comes one interval later, and each
    // next one an interval after the end of the last. A second Start while
    // running has no effect; Start after Stop starts again.
    void Start();
    // Returns only when no run is under way and none will begin. Safe twice,
    // before Start, and from the destructor; not from within the action.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
