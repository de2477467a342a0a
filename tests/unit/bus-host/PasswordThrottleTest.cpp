#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "PasswordThrottle.h"

namespace {

using namespace std::chrono_literals;
using BusHost::PasswordThrottle;
using Outcome = PasswordThrottle::Outcome;

// The throttle's clock is whatever time the caller gives; these tests give
// their own.
const PasswordThrottle::Clock::time_point T0 = PasswordThrottle::Clock::time_point{} + 24h;

class APasswordThrottle : public ::testing::Test {
protected:
    // One whole guess of the user at `at`; gives the delay it imposed.
    std::chrono::milliseconds Guess(uid_t user, Outcome outcome, PasswordThrottle::Clock::time_point at = T0)
    {
        EXPECT_TRUE(throttle.MayGuess(user, at));
        throttle.BeginGuess(user, at);
        return throttle.EndGuess(user, outcome, at);
    }

    PasswordThrottle throttle{PasswordThrottle::Limits{500ms, 8000ms, 15min, 3, 4}};
};

TEST_F(APasswordThrottle, DoublesTheDelayOfOneUserUpToTheMaximumAndLeavesOtherUsersAlone)
{
    const std::vector<std::chrono::milliseconds> expected = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
    auto at = T0;
    for (const auto delay : expected) {
        EXPECT_EQ(Guess(1000, Outcome::Wrong, at), delay);
        EXPECT_FALSE(throttle.MayGuess(1000, at + delay - 1ms));
        at += delay;
    }
    EXPECT_EQ(throttle.Failures(1000), 6u);
    EXPECT_TRUE(throttle.MayGuess(1000, at));
    EXPECT_TRUE(throttle.MayGuess(1001, T0));
    EXPECT_EQ(throttle.Failures(1001), 0u);
}

TEST_F(APasswordThrottle, CountsAWrongOrUnansweredGuessAndStartsOverOnlyAfterARightOne)
{
    struct Case {
        const char* what;
        Outcome outcome;
        unsigned int failuresAfter; // after two wrong ones
    };
    const Case cases[] = {
        {"a right password ends the penalty", Outcome::Right, 0},
        {"a wrong one adds to it", Outcome::Wrong, 3},
        {"one whose reply reached nobody counts as wrong", Outcome::Lost, 3},
        {"one that was never checked changes nothing", Outcome::Unchecked, 2},
    };
    uid_t user = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++user;
        Guess(user, Outcome::Wrong, T0);
        Guess(user, Outcome::Wrong, T0 + 500ms);
        Guess(user, c.outcome, T0 + 1500ms);
        EXPECT_EQ(throttle.Failures(user), c.failuresAfter);
        // Only a guess that counted as wrong pushes the next one back.
        EXPECT_EQ(throttle.MayGuess(user, T0 + 1501ms), c.failuresAfter < 3);
    }
}

TEST_F(APasswordThrottle, RunsAFewGuessesOfAUserAtOnceAndOnlyOneWhilePenalised)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(throttle.MayGuess(7, T0)) << i;
        throttle.BeginGuess(7, T0);
    }
    EXPECT_FALSE(throttle.MayGuess(7, T0));
    EXPECT_TRUE(throttle.MayGuess(8, T0));

    throttle.EndGuess(7, Outcome::Wrong, T0);
    throttle.EndGuess(7, Outcome::Wrong, T0);
    // One is still running: even after the delay, the next waits for it.
    EXPECT_FALSE(throttle.MayGuess(7, T0 + 1h));
    throttle.EndGuess(7, Outcome::Unchecked, T0);
    EXPECT_FALSE(throttle.MayGuess(7, T0 + 999ms));
    EXPECT_TRUE(throttle.MayGuess(7, T0 + 1000ms));
}

TEST_F(APasswordThrottle, ForgetsAPenaltyAfterAQuietSpellAndRemembersABoundedNumberOfUsers)
{
    // Four wrong ones, the last at T0 + 30 s: one at a time is allowed 8 s
    // after it, and the count starts over 15 min after it.
    for (int i = 0; i < 4; ++i) {
        Guess(42, Outcome::Wrong, T0 + i * 10s);
    }
    EXPECT_EQ(throttle.Failures(42), 4u);
    throttle.BeginGuess(42, T0 + 40s);
    EXPECT_FALSE(throttle.MayGuess(42, T0 + 30s + 15min)) << "a guess is in flight";
    throttle.EndGuess(42, Outcome::Unchecked, T0 + 40s);
    EXPECT_EQ(Guess(42, Outcome::Wrong, T0 + 30s + 15min), 500ms);

    for (uid_t user = 100; user < 120; ++user) {
        Guess(user, Outcome::Wrong, T0 + 1h + std::chrono::seconds(user));
        EXPECT_LE(throttle.Users(), 4u);
    }
    // The most recent offenders are the ones kept.
    EXPECT_EQ(throttle.Failures(119), 1u);
    EXPECT_EQ(throttle.Failures(100), 0u);
}

// Subjects that a trusted peer names: the throttle's default limits, 8 at
// once, then one per 8 s for all subjects of a user together.
class ASubjectThrottle : public ::testing::Test {
protected:
    using Guesser = PasswordThrottle::Guesser;

    // Starts and ends a guess when the throttle lets it start; true when it did.
    bool TryGuess(const Guesser& who, Outcome outcome, PasswordThrottle::Clock::time_point at)
    {
        if (!throttle.MayGuess(who, at)) {
            return false;
        }
        throttle.BeginGuess(who, at);
        throttle.EndGuess(who, outcome, at);
        return true;
    }

    PasswordThrottle throttle{PasswordThrottle::Limits{500ms, 8000ms, 15min, 8, 4096}};
    const Guesser a{1000, "page-1"};
    const Guesser b{1000, "page-2"};
};

TEST_F(ASubjectThrottle, LetsAnotherSubjectsFirstGuessesThroughWhileOneKeepsGuessingWrong)
{
    // A burst of A's guesses at once: it gets half the budget, not all of it.
    unsigned int started = 0;
    while (throttle.MayGuess(a, T0)) {
        throttle.BeginGuess(a, T0);
        ++started;
    }
    EXPECT_EQ(started, 4u);
    EXPECT_TRUE(throttle.MayGuess(b, T0));
    for (unsigned int i = 0; i < started; ++i) {
        throttle.EndGuess(a, Outcome::Wrong, T0 + 100ms);
    }

    // A hammers for two minutes; B could start a first guess at any moment.
    unsigned int guessesOfA = 0;
    auto lastOfA = T0;
    for (auto at = T0 + 100ms; at < T0 + 120s; at += 100ms) {
        if (TryGuess(a, Outcome::Wrong, at)) {
            ++guessesOfA;
            lastOfA = at;
        }
        ASSERT_TRUE(throttle.MayGuess(b, at)) << "after " << (at - T0) / 1ms << " ms";
    }
    // What A leaves is there for the others.
    EXPECT_GE(throttle.Budget(1000, T0 + 120s), 7u);
    // Once penalised A gets the budget only when it is full: one per 8 s.
    EXPECT_LE(guessesOfA, 120u / 8u);
    EXPECT_GE(guessesOfA, 10u);
    EXPECT_EQ(throttle.NotBefore(a, lastOfA), lastOfA + 8s);

    // B mistypes once: it waits its own half second, not A's backlog.
    const auto at = T0 + 120s;
    ASSERT_TRUE(TryGuess(b, Outcome::Wrong, at));
    EXPECT_FALSE(throttle.MayGuess(b, at + 499ms));
    EXPECT_EQ(throttle.NotBefore(b, at), at + 500ms);
    EXPECT_TRUE(TryGuess(b, Outcome::Right, at + 500ms));
    EXPECT_EQ(throttle.Failures(b), 0u);
    EXPECT_GE(throttle.Failures(a), 10u);
    // The plain user, and another user's subjects, are not held by any of it.
    EXPECT_TRUE(throttle.MayGuess(1000, at));
    EXPECT_TRUE(throttle.MayGuess(Guesser{1001, "page-1"}, at));
}

TEST_F(ASubjectThrottle, KeepsTheWrongGuessesOfAllSubjectsOfAUserWithinTheLimitOfOneUser)
{
    // 32 pages guess wrong as fast as they are let, and a new page comes
    // every second, for ten minutes.
    std::vector<Guesser> pages;
    for (int i = 0; i < 32; ++i) {
        pages.push_back({1000, "page-" + std::to_string(i)});
    }
    unsigned int wrong = 0;
    const auto span = 10min;
    for (auto at = T0; at < T0 + span; at += 50ms) {
        if ((at - T0) % 1s == 0ms) {
            pages.push_back({1000, "new-" + std::to_string((at - T0) / 1s)});
        }
        for (const auto& page : pages) {
            wrong += TryGuess(page, Outcome::Wrong, at) ? 1 : 0;
        }
    }
    // At most 8 at once, then one per 8 s: what one user alone may guess.
    EXPECT_LE(wrong, 8u + static_cast<unsigned int>(span / 8s) + 1u);
    EXPECT_GE(wrong, static_cast<unsigned int>(span / 8s));
}

TEST_F(ASubjectThrottle, SpendsTheBudgetOnlyOnWrongPasswords)
{
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(TryGuess(a, i % 2 == 0 ? Outcome::Right : Outcome::Unchecked, T0)) << i;
    }
    EXPECT_EQ(throttle.Budget(1000, T0), 8u);

    // A lost reply counts as wrong; a started guess holds its share until it ends.
    ASSERT_TRUE(TryGuess(a, Outcome::Lost, T0));
    EXPECT_EQ(throttle.Budget(1000, T0), 7u);
    throttle.BeginGuess(b, T0);
    EXPECT_EQ(throttle.Budget(1000, T0), 6u);
    throttle.EndGuess(b, Outcome::Right, T0);
    EXPECT_EQ(throttle.Budget(1000, T0), 7u);
    EXPECT_EQ(throttle.Budget(1000, T0 + 8s), 8u);
    EXPECT_EQ(throttle.Budget(1001, T0), 8u);
}

} // namespace
