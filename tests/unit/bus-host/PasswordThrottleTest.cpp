#include <gtest/gtest.h>

#include <chrono>

#include "PasswordThrottle.h"

namespace {

using namespace std::chrono_literals;
using BusHost::PasswordThrottle;

TEST(APasswordThrottle, DoublesItsDelayUpToTheMaximum)
{
    PasswordThrottle throttle(500ms, 8000ms);
    const auto now = PasswordThrottle::Clock::now();
    const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms};
    for (const auto delay : expected) {
        EXPECT_EQ(throttle.OnWrongPassword(now), delay);
    }
    EXPECT_EQ(throttle.NotBefore(), now + 8000ms);
    EXPECT_TRUE(throttle.Penalised());
}

TEST(APasswordThrottle, StartsOverAfterACorrectPassword)
{
    PasswordThrottle throttle(500ms, 8000ms);
    const auto now = PasswordThrottle::Clock::now();
    throttle.OnWrongPassword(now);
    throttle.OnWrongPassword(now);
    throttle.OnCorrectPassword();

    EXPECT_FALSE(throttle.Penalised());
    EXPECT_LE(throttle.NotBefore(), now);
    EXPECT_EQ(throttle.OnWrongPassword(now), 500ms);
}

TEST(APasswordThrottle, NeverShortensADelayAlreadyInForce)
{
    PasswordThrottle throttle(500ms, 8000ms);
    const auto now = PasswordThrottle::Clock::now();
    for (int i = 0; i < 5; ++i) {
        throttle.OnWrongPassword(now);
    }
    throttle.OnWrongPassword(now - 60s);
    EXPECT_EQ(throttle.NotBefore(), now + 8000ms);
}

} // namespace
