#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Waits until the condition holds or the timeout passes, testing it again
// every interval (a polling interval of a deadline wait, not a delay): true
// as soon as it holds, false when the time ran out first. The condition is
// tested at least once, and once more when the time has run out.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                       std::chrono::steady_clock::duration interval = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (condition()) {
            return true;
        }
        if (late) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

} // namespace TestSupport
