#pragma once

#include <chrono>

namespace BusHost {

// Slows down one client that sends wrong passwords: after the n-th wrong
// password in a row its next command waits first * 2^(n-1), at most max.
// A correct password ends the penalty. Not thread-safe; the owner locks.
class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit PasswordThrottle(std::chrono::milliseconds first = std::chrono::milliseconds(500),
                              std::chrono::milliseconds max = std::chrono::milliseconds(8000));

    // Records a wrong password seen at `now`; gives the delay it imposes.
    std::chrono::milliseconds OnWrongPassword(Clock::time_point now);
    void OnCorrectPassword();
    // The client's next command may not be processed before this.
    Clock::time_point NotBefore() const { return notBefore; }
    // True after a wrong password, until a correct one.
    bool Penalised() const { return failures > 0; }
    unsigned int Failures() const { return failures; }

private:
    std::chrono::milliseconds first;
    std::chrono::milliseconds max;
    unsigned int failures = 0;
    Clock::time_point notBefore{};
};

} // namespace BusHost
