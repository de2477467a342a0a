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

} // namespace
