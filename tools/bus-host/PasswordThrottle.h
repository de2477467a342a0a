#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace BusHost {

// Slows down password guessing per guesser: a user (peer uid), across all of
// that user's connections, or one subject that a trusted peer (the host's own
// account, such as the page's gateway) named for its commands. After the n-th
// wrong password in a row the guesser's next guess waits first * 2^(n-1), at
// most max, and while the guesser is penalised only one of its guesses runs at
// a time. A correct password ends the penalty; so does a quiet spell of
// forgetAfter without a wrong one.
//
// The subjects of one user share that user's budget, so that together they
// guess no faster than one user may: at most concurrentGuesses at once, then
// one per max. A guess takes one from the budget when it starts and gives it
// back when its password was right (or not checked). A subject with n wrong
// passwords in a row and k guesses in flight may take one only while the
// budget holds more than min(n + k, concurrentGuesses - 1): a subject that
// keeps guessing wrong runs only on a full budget, which leaves the rest to
// the first attempts of the others. So one subject's wrong guesses delay its
// own next ones, never another subject's first.
//
// A guess is a command that carries a password for a protected area. The
// caller gives every time point, so a test can drive it with its own clock.
// Memory is bounded: only guessers with a penalty or a guess in flight are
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
        // burst gets through before the first wrong one penalises the user,
        // and the size of the budget that a user's subjects share.
        unsigned int concurrentGuesses = 8;
        std::size_t maxUsers = 4096;
    };

    // Who guesses: a user, or a subject of that user.
    struct Guesser {
        uid_t user = 0;
        std::string subject; // empty: the user itself

        auto operator<=>(const Guesser&) const = default;
    };

    // How a guess ended. Lost: its reply reached nobody (the client left),
    // so nothing shows the password was right; it counts as wrong.
    // Unchecked: the password was not verified (empty, say).
    enum class Outcome { Right, Wrong, Lost, Unchecked };

    PasswordThrottle() : PasswordThrottle(Limits{}) {}
    explicit PasswordThrottle(Limits limits);

    // True when a guess of that guesser may start at `now`.
    bool MayGuess(const Guesser& who, Clock::time_point now) const;
    // When the guesser's next guess may start, as far as time decides (a
    // guess in flight that holds it back ends when it ends); a past time
    // when it may now.
    Clock::time_point NotBefore(const Guesser& who, Clock::time_point now) const;
    // A guess of that guesser starts (after MayGuess said yes).
    void BeginGuess(const Guesser& who, Clock::time_point now);
    // The guess has ended; gives the delay a wrong (or lost) one imposes,
    // zero otherwise.
    std::chrono::milliseconds EndGuess(const Guesser& who, Outcome outcome, Clock::time_point now);

    // Wrong passwords of that guesser in a row.
    unsigned int Failures(const Guesser& who) const;
    // Guessers currently remembered.
    std::size_t Users() const;
    // Whole guesses left in the budget that the user's subjects share.
    unsigned int Budget(uid_t user, Clock::time_point now) const;

    // The user itself as the guesser.
    bool MayGuess(uid_t user, Clock::time_point now) const { return MayGuess(Guesser{user, {}}, now); }
    void BeginGuess(uid_t user, Clock::time_point now) { BeginGuess(Guesser{user, {}}, now); }
    std::chrono::milliseconds EndGuess(uid_t user, Outcome outcome, Clock::time_point now)
    {
        return EndGuess(Guesser{user, {}}, outcome, now);
    }
    unsigned int Failures(uid_t user) const { return Failures(Guesser{user, {}}); }

private:
    struct Entry {
        unsigned int failures = 0;
        unsigned int inFlight = 0;
        Clock::time_point notBefore{};
        Clock::time_point lastFailure{};
    };
    bool Forgotten(const Entry& entry, Clock::time_point now) const;
    // Lock held. The earliest time the budget lets the subject's next guess
    // start; a subject without an entry counts as fresh.
    Clock::time_point BudgetAllows(const Guesser& who, const Entry* entry, Clock::time_point now) const;
    // Makes room for one more guesser.
    void Prune(Clock::time_point now);

    const Limits limits;
    mutable std::mutex mutex;
    std::map<Guesser, Entry> guessers;
    // Per user with subjects: when its shared budget is full again. Each
    // guess taken pushes it one `max` later; it is full once that time is past.
    std::map<uid_t, Clock::time_point> budgets;
};

} // namespace BusHost
