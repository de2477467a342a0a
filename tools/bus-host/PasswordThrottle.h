#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace BusHost {

// Slows down password guessing per user (peer uid), across all of that
// user's connections: after the n-th wrong password in a row the user's next
// guess waits first * 2^(n-1), at most max, and while the user is penalised
// only one of its guesses runs at a time. A correct password ends the
// penalty; so does a quiet spell of forgetAfter without a wrong one.
//
// A guess is a command that carries a password for a protected area. The
// caller gives every time point, so a test can drive it with its own clock.
// Memory is bounded: only users with a penalty or a guess in flight are
// kept, at most maxUsers of them. Thread-safe.
class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds first{500};
        std::chrono::milliseconds max{8000};
        std::chrono::minutes forgetAfter{15};
        // Guesses of one user in flight at once while it is not penalised:
        // as many as the workers, so that a user's long protected commands
        // (rescans) still run side by side. It is also the most guesses a
        // burst gets through before the first wrong one penalises the user.
        unsigned int concurrentGuesses = 8;
        std::size_t maxUsers = 4096;
    };

    // How a guess ended. Lost: its reply reached nobody (the client left),
    // so nothing shows the password was right; it counts as wrong.
    // Unchecked: the password was not verified (empty, say).
    enum class Outcome { Right, Wrong, Lost, Unchecked };

    PasswordThrottle() : PasswordThrottle(Limits{}) {}
    explicit PasswordThrottle(Limits limits);

    // True when a guess of that user may start at `now`.
    bool MayGuess(uid_t user, Clock::time_point now) const;
    // When the user's next guess may start; a past time when it may now.
    Clock::time_point NotBefore(uid_t user) const;
    // A guess of that user starts (after MayGuess said yes).
    void BeginGuess(uid_t user, Clock::time_point now);
    // The guess has ended; gives the delay a wrong (or lost) one imposes,
    // zero otherwise.
    std::chrono::milliseconds EndGuess(uid_t user, Outcome outcome, Clock::time_point now);

    // Wrong passwords of that user in a row.
    unsigned int Failures(uid_t user) const;
    // Users currently remembered.
    std::size_t Users() const;

private:
    struct Entry {
        unsigned int failures = 0;
        unsigned int inFlight = 0;
        Clock::time_point notBefore{};
        Clock::time_point lastFailure{};
    };
    bool Forgotten(const Entry& entry, Clock::time_point now) const;
    // Makes room for one more user.
    void Prune(Clock::time_point now);

    const Limits limits;
    mutable std::mutex mutex;
    std::unordered_map<uid_t, Entry> users;
};

} // namespace BusHost
