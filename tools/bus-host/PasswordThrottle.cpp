/*
 * Paces password guesses with two records under one mutex: an entry per guesser with its failures
 * and guesses in flight, and a refill time per user that the user's subjects share. A guess passes
 * through MayGuess, BeginGuess and EndGuess in that order. Each begun guess needs one EndGuess for
 * the same guesser, or its in-flight count stays up and the entry is never forgotten. A guesser
 * with an empty subject neither checks nor spends the shared budget.
 */
#include "PasswordThrottle.h"

#include <algorithm>
#include <cstdint>

namespace BusHost {

PasswordThrottle::PasswordThrottle(Limits given)
    : limits([&] {
          // The limits are const, so they are corrected before they are stored. Budget divides by
          // max, which must not be zero, and BudgetAllows subtracts one from concurrentGuesses,
          // which would wrap at zero.
          given.max = std::max(given.first, given.max);
          given.max = std::max(given.max, std::chrono::milliseconds(1));
          given.concurrentGuesses = std::max(1u, given.concurrentGuesses);
          given.maxUsers = std::max<std::size_t>(1, given.maxUsers);
          return given;
      }())
{
}

bool PasswordThrottle::Forgotten(const Entry& entry, Clock::time_point now) const
{
    // An entry with a guess in flight is kept however old it is, because EndGuess still has to
    // find it.
    return entry.inFlight == 0 && (entry.failures == 0 || now - entry.lastFailure >= limits.forgetAfter);
}

PasswordThrottle::Clock::time_point PasswordThrottle::BudgetAllows(const Guesser& who, const Entry* entry,
                                                                   Clock::time_point now) const
{
    const auto budget = budgets.find(who.user);
    if (budget == budgets.end()) {
        return {}; // full
    }
    unsigned int standing = 0;
    if (entry != nullptr && !Forgotten(*entry, now)) {
        standing = entry->failures + entry->inFlight;
    }
    const unsigned int size = limits.concurrentGuesses;
    // Needed: one to take, and more than the subject's standing left after it.
    const unsigned int needed = 1 + std::min(standing, size - 1);
    // The budget is kept as the time it is full again, so "needed guesses are there" becomes a
    // moment (size - needed) refills before that. With size 8 and max 8 s, a fresh subject needs 1
    // and may start 56 s before full; one with 7 or more standing needs all 8 and waits until
    // full.
    return budget->second - limits.max * (size - needed);
}

bool PasswordThrottle::MayGuess(const Guesser& who, Clock::time_point now) const
{
    std::lock_guard lock(mutex);
    const auto found = guessers.find(who);
    const Entry* entry = found == guessers.end() ? nullptr : &found->second;
    if (!who.subject.empty() && now < BudgetAllows(who, entry, now)) {
        return false;
    }
    if (entry == nullptr || Forgotten(*entry, now)) {
        return true;
    }
    // After a wrong password guesses run one at a time, so that each result can lengthen the wait
    // before the next one starts.
    const unsigned int allowed = entry->failures > 0 ? 1 : limits.concurrentGuesses;
    return entry->inFlight < allowed && now >= entry->notBefore;
}

PasswordThrottle::Clock::time_point PasswordThrottle::NotBefore(const Guesser& who, Clock::time_point now) const
{
    std::lock_guard lock(mutex);
    const auto found = guessers.find(who);
    const Entry* entry = found == guessers.end() ? nullptr : &found->second;
    Clock::time_point until{};
    if (entry != nullptr && !Forgotten(*entry, now)) {
        until = entry->notBefore;
    }
    if (!who.subject.empty()) {
        until = std::max(until, BudgetAllows(who, entry, now));
    }
    return until;
}

void PasswordThrottle::Prune(Clock::time_point now)
{
    std::erase_if(guessers, [&](const auto& pair) { return Forgotten(pair.second, now); });
    // A refill time that has passed means the same as no record, so dropping it changes no answer.
    std::erase_if(budgets, [&](const auto& pair) { return pair.second <= now; });
    if (guessers.size() < limits.maxUsers) {
        return;
    }
    // Still full: the guesser whose last wrong password is oldest goes first.
    auto oldest = guessers.end();
    for (auto it = guessers.begin(); it != guessers.end(); ++it) {
        // Guessers with a guess in flight are passed over, since their count must survive until
        // EndGuess.
        if (it->second.inFlight == 0 &&
            (oldest == guessers.end() || it->second.lastFailure < oldest->second.lastFailure)) {
            oldest = it;
        }
    }
    if (oldest != guessers.end()) {
        guessers.erase(oldest);
    }
}

void PasswordThrottle::BeginGuess(const Guesser& who, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    auto found = guessers.find(who);
    if (found == guessers.end()) {
        if (guessers.size() >= limits.maxUsers) {
            Prune(now);
        }
        found = guessers.emplace(who, Entry{}).first;
    } else if (Forgotten(found->second, now)) {
        // Starts afresh, so that an old run of failures does not make the next wrong password cost
        // a long delay.
        found->second = Entry{};
    }
    ++found->second.inFlight;
    if (!who.subject.empty()) {
        auto& fullAt = budgets[who.user];
        // Counting from now when the old time has passed keeps idle time from saving up extra
        // guesses. With max 8 s, two guesses begun together on a full budget move the time to 16 s
        // ahead.
        fullAt = std::max(fullAt, now) + limits.max;
    }
}

std::chrono::milliseconds PasswordThrottle::EndGuess(const Guesser& who, Outcome outcome, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    const auto found = guessers.find(who);
    if (found == guessers.end()) {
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
        // With first 500 ms and max 8 s, failures one to five give 500, 1000, 2000, 4000 and 8000
        // ms. Stopping at max keeps a long run from overflowing the delay; the min below trims a
        // last doubling that overshot.
        for (unsigned int i = 1; i < entry.failures && delay < limits.max; ++i) {
            delay *= 2;
        }
        delay = std::min(delay, limits.max);
        entry.notBefore = std::max(entry.notBefore, now + delay);
        entry.lastFailure = now;
        break;
    case Outcome::Unchecked:
        break;
    }
    if (!who.subject.empty() && (outcome == Outcome::Right || outcome == Outcome::Unchecked)) {
        // Only wrong passwords spend the shared budget: this one comes back.
        if (const auto budget = budgets.find(who.user); budget != budgets.end()) {
            budget->second -= limits.max;
            if (budget->second <= now) {
                budgets.erase(budget);
            }
        }
    }
    // Erasing ends the life of entry, so this comes last and the delay is returned from a local.
    if (entry.failures == 0 && entry.inFlight == 0) {
        guessers.erase(found);
    }
    return delay;
}

unsigned int PasswordThrottle::Failures(const Guesser& who) const
{
    std::lock_guard lock(mutex);
    const auto found = guessers.find(who);
    return found == guessers.end() ? 0 : found->second.failures;
}

std::size_t PasswordThrottle::Users() const
{
    std::lock_guard lock(mutex);
    return guessers.size();
}

unsigned int PasswordThrottle::Budget(uid_t user, Clock::time_point now) const
{
    std::lock_guard lock(mutex);
    const auto budget = budgets.find(user);
    if (budget == budgets.end() || budget->second <= now) {
        return limits.concurrentGuesses;
    }
    // Each `max` still to go until full is one guess spent, a started one included.
    const std::int64_t owed = (budget->second - now + limits.max - Clock::duration(1)) / limits.max;
    const auto size = static_cast<std::int64_t>(limits.concurrentGuesses);
    return static_cast<unsigned int>(std::max<std::int64_t>(0, size - owed));
}

} // namespace BusHost
