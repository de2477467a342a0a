/*
 * Checks password hashing and verification, and which areas count as protected. A
 * UiPasswordProtection works from ProtectionSettings, a hash with a set of area numbers, either
 * handed to its constructor or taken from the process-wide current settings. The last test has
 * many threads verify at once to check the limit on concurrent verifications.
 */
#include "Pelgrin/UiPasswordProtection.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Ostrel/Text.h"

using Nimbex::Utilities::ProtectionSettings;
using Nimbex::Utilities::UiPasswordProtection;

namespace {

// Hashing is slow by design; the lowest cost keeps these tests quick.
const UiPasswordProtection::HashCost Fast = UiPasswordProtection::HashCost::Minimal;

// The protection made here has no settings and serves only to compute the hash. Area 256 is left
// out so that a test can find it unprotected.
ProtectionSettings WithHashOf(const std::wstring& password)
{
    const auto hash = UiPasswordProtection(ProtectionSettings{}, Fast).GetHashFromPassword(password);
    return ProtectionSettings{hash, {64, 128}};
}

} // namespace

TEST(AUiPasswordProtection, AcceptsOnlyThePasswordOfItsArgon2idHash)
{
    const UiPasswordProtection protection(WithHashOf(L"Pa\u00dfw\u00f6rt \U0001F511"), Fast);
    // One added space or one changed letter case must fail. The lone surrogate has no UTF-8 form
    // and must give false, not an exception.
    const struct {
        std::wstring password;
        bool correct;
    } cases[] = {
        {L"Pa\u00dfw\u00f6rt \U0001F511", true},
        {L"Pa\u00dfw\u00f6rt \U0001F511 ", false},
        {L"pa\u00dfw\u00f6rt \U0001F511", false},
        {L"", false},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.password));
        EXPECT_EQ(protection.IsPasswordCorrect(c.password), c.correct);
    }
    EXPECT_TRUE(protection.IsProtected(64));
    EXPECT_TRUE(protection.IsProtected(128));
    EXPECT_FALSE(protection.IsProtected(256));
}

TEST(AUiPasswordProtection, SaltsEveryHashAndChecksAGivenOne)
{
    const UiPasswordProtection protection(ProtectionSettings{}, Fast);
    const auto first = protection.GetHashFromPassword(L"open sesame");
    const auto second = protection.GetHashFromPassword(L"open sesame");
    EXPECT_EQ(first.rfind(L"$argon2id$", 0), 0u) << first;
    EXPECT_NE(first, second);
    // The encoded hash carries its own salt, so a password matches a hash made with a different
    // salt than the first.
    EXPECT_TRUE(protection.IsPasswordHashCorrect(L"open sesame", second));
    EXPECT_FALSE(protection.IsPasswordHashCorrect(L"open sesame!", first));
    for (const wchar_t* broken : {L"", L"$argon2id$", L"plain text", L"$argon2id$v=19$m=8,t=1,p=1$AAAA$BBBB"})
        EXPECT_FALSE(protection.IsPasswordHashCorrect(L"open sesame", broken)) << broken;
    // Far longer than libsodium's encoded hashes can be, so it must be turned down without
    // overrunning a buffer of that size.
    EXPECT_FALSE(protection.IsPasswordHashCorrect(L"x", std::wstring(10000, L'$')));
}

TEST(AUiPasswordProtection, ProtectsNothingWithoutAHash)
{
    const UiPasswordProtection protection(ProtectionSettings{L"", {64, 128, 256}});
    for (const unsigned int area : {0u, 64u, 128u, 256u})
        EXPECT_FALSE(protection.IsProtected(area)) << area;
    EXPECT_FALSE(protection.IsPasswordCorrect(L""));
    EXPECT_FALSE(protection.IsPasswordCorrect(L"anything"));
}

TEST(AUiPasswordProtection, TakesTheProcessSettingsCurrentWhenItIsMade)
{
    // The current settings belong to the whole process, so they are put back below for the tests
    // that follow.
    const auto saved = ProtectionSettings::Current();
    ProtectionSettings::SetCurrent(WithHashOf(L"first"));
    // Keeps the settings it was made with, although they are replaced on the next line.
    const UiPasswordProtection before;
    ProtectionSettings::SetCurrent(ProtectionSettings{});
    const UiPasswordProtection after;
    ProtectionSettings::SetCurrent(saved);
    EXPECT_TRUE(before.IsPasswordCorrect(L"first"));
    EXPECT_TRUE(before.IsProtected(128));
    EXPECT_FALSE(after.IsPasswordCorrect(L"first"));
    EXPECT_FALSE(after.IsProtected(128));
}

TEST(AUiPasswordProtection, RunsOnlyAFewVerificationsAtOnceHoweverManyThreadsAsk)
{
    // Slow enough that the threads overlap, yet light in memory (1 MiB).
    char encoded[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(encoded, "right", 5, 4, 1 << 20), 0);
    const UiPasswordProtection protection(ProtectionSettings{Nimbex::Utilities::Text::FromUtf8(encoded), {64}});
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop goes on changing it. The other captures
        // are references and stay valid until the joins below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 8; ++round) {
                correct += protection.IsPasswordCorrect(i % 2 == 0 ? L"right" : L"wrong") ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Eight of the 16 threads use the right password, 8 rounds each: 64 matches. A lower count
    // would mean that verifications were turned away instead of waiting.
    EXPECT_EQ(correct.load(), 64);
    EXPECT_GE(UiPasswordProtection::PeakConcurrentVerifications(), 1u);
    EXPECT_LE(UiPasswordProtection::PeakConcurrentVerifications(), UiPasswordProtection::MaxConcurrentVerifications);
}
