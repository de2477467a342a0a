/*
 * Keeps one entry per user with its wrong guesses in a row, its guesses in flight and the time of
 * its next permitted guess. MayGuess only reads; BeginGuess counts a guess in, and an EndGuess
 * must follow each one, since an entry with a guess in flight is not forgotten. The mutex guards
 * the map.
 */
#include "PasswordThrottle.h"

#include <algorithm>

namespace BusHost {

// Clamps the limits before the const member is set. Zero concurrentGuesses, for example, would let
// no user with an entry guess while unpenalised.
PasswordThrottle::PasswordThrottle(Limits given)
    : limits([&] {
          given.max = std::max(given.first, given.max);
          given.concurrentGuesses = std::max(1u, given.concurrentGuesses);
          given.maxUsers = std::max<std::size_t>(1, given.maxUsers);
          return given;
      }())
{
}

bool PasswordThrottle::Forgotten(const Entry& entry, Clock::time_point now) const
{
    return entry.inFlight == 0 && (entry.failures == 0 || now - entry.lastFailure >= limits.forgetAfter);
}

bool PasswordThrottle::MayGuess(uid_t user, Clock::time_point now) const
{
    std::lock_guard lock(mutex);
    const auto found = users.find(user);
    if (found == users.end()) {
        return true;
    }
    const Entry& entry = found->second;
    if (Forgotten(entry, now)) {
        return true;
    }
    const unsigned int allowed = entry.failures > 0 ? 1 : limits.concurrentGuesses;
    return entry.inFlight < allowed && now >= entry.notBefore;
}

PasswordThrottle::Clock::time_point PasswordThrottle::NotBefore(uid_t user) const
{
    std::lock_guard lock(mutex);
    const auto found = users.find(user);
    return found == users.end() ? Clock::time_point{} : found->second.notBefore;
}

void PasswordThrottle::Prune(Clock::time_point now)
{
    // Dropping forgotten entries is often enough; a user still under penalty is evicted only when
    // the map stays full.
    std::erase_if(users, [&](const auto& pair) { return Forgotten(pair.second, now); });
    if (users.size() < limits.maxUsers) {
        return;
    }
    // Still full: the user whose last wrong password is oldest goes first.
    auto oldest = users.end();
    for (auto it = users.begin(); it != users.end(); ++it) {
        // Entries in flight are passed over, as their EndGuess still has to find them.
        if (it->second.inFlight == 0 &&
            (oldest == users.end() || it->second.lastFailure < oldest->second.lastFailure)) {
            oldest = it;
        }
    }
    if (oldest != users.end()) {
        users.erase(oldest);
    }
}

void PasswordThrottle::BeginGuess(uid_t user, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    auto found = users.find(user);
    if (found == users.end()) {
        if (users.size() >= limits.maxUsers) {
            Prune(now);
        }
        found = users.emplace(user, Entry{}).first;
    } else if (Forgotten(found->second, now)) {
        // Starts afresh, so that failures from before the quiet spell do not lengthen the next
        // delay.
        found->second = Entry{};
    }
    ++found->second.inFlight;
}

std::chrono::milliseconds PasswordThrottle::EndGuess(uid_t user, Outcome outcome, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    const auto found = users.find(user);
    if (found == users.end()) {
        return std::chrono::milliseconds::zero();
    }
    Entry& entry = found->second;
    if (entry.inFlight > 0) {
        --entry.inFlight;
    }
    auto delay = std::chrono::milliseconds::zero();
    switch (outcome) {
    case Outcome::Right:
        entry.failures = 0;
        entry.notBefore = {};
        break;
    case Outcome::Wrong:
    case Outcome::Lost:
        ++entry.failures;
        delay = limits.first;
        // With the default limits the delays run 500, 1000, 2000, 4000 and 8000 ms, then stay at
        // 8000. The min below matters when doubling overshoots: a max of 3000 turns 4000 into
        // 3000.
        for (unsigned int i = 1; i < entry.failures && delay < limits.max; ++i) {
            delay *= 2;
        }
        delay = std::min(delay, limits.max);
        // Guesses that ran side by side may end in turn; the later of the two times stands, so
        // none shortens the wait.
        entry.notBefore = std::max(entry.notBefore, now + delay);
        entry.lastFailure = now;
        break;
    case Outcome::Unchecked:
        break;
    }
    // An entry without failures or running guesses holds nothing worth keeping, so the map stays
    // small. The reference entry is dead after the erase.
    if (entry.failures == 0 && entry.inFlight == 0) {
        users.erase(found);
    }
    return delay;
}

unsigned int PasswordThrottle::Failures(uid_t user) const
{
    std::lock_guard lock(mutex);
    const auto found = users.find(user);
    return found == users.end() ? 0 : found->second.failures;
}

std::size_t PasswordThrottle::Users() const
{
    std::lock_guard lock(mutex);
    return users.size();
}

} // namespace BusHost
