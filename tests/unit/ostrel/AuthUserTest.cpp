/*
 * Checks what AuthUser and Accounts report about users and groups against the answers of geteuid,
 * getpwuid and getgrgid, so the expected values come from the machine that runs the tests. The
 * account look-ups are tried in both directions, from id to name and from name to id.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "Ostrel/Accounts.h"
#include "Ostrel/AuthUser.h"

using Nimbex::Utilities::AuthUser;

namespace {

TEST(TheCurrentProcessUser, IsTheEffectiveUserWithItsAccountNameAndAdminRightsOnlyForRoot)
{
    const auto user = AuthUser::UserFromCurrentProcess();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetId(), ::geteuid());
    EXPECT_EQ(user->HasAdminRights(), ::geteuid() == 0);
    const struct passwd* entry = ::getpwuid(::geteuid());
    // A user id without an account is expected to appear as its decimal digits, so 1234 gives
    // "1234".
    const std::string expected = entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
    EXPECT_EQ(user->GetName(), std::wstring(expected.begin(), expected.end()));
}

} // namespace

namespace Accounts = Nimbex::Utilities::Accounts;

namespace {

// The look-ups agree with the plain (not thread-safe) library calls, and
// say "none" for what the databases do not hold.
TEST(TheAccountLookUps, FindWhatTheSystemDatabasesHoldAndNothingElse)
{
    const struct passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr) << "the test needs an account for its own uid";
    // Copied at once, because the entry lies in storage that a later look-up may overwrite.
    const std::string name = me->pw_name;
    const gid_t primary = me->pw_gid;
    const struct group* group = ::getgrgid(primary);
    ASSERT_NE(group, nullptr);
    const std::string groupName = group->gr_name;

    const auto byId = Accounts::UserById(::geteuid());
    ASSERT_TRUE(byId.has_value());
    EXPECT_EQ(byId->name, name);
    EXPECT_EQ(byId->group, primary);
    const auto byName = Accounts::UserByName(name);
    ASSERT_TRUE(byName.has_value());
    EXPECT_EQ(byName->id, ::geteuid());
    EXPECT_EQ(Accounts::GroupByName(groupName), std::optional<std::uint32_t>(primary));
    EXPECT_EQ(Accounts::GroupNameById(primary), std::optional<std::string>(groupName));

    EXPECT_FALSE(Accounts::UserByName("no-such-corvisk-account"));
    EXPECT_FALSE(Accounts::GroupByName("no-such-corvisk-group"));
    // This id fits into 32 unsigned bits but not into 31, and it must be unused on the test
    // machine.
    EXPECT_FALSE(Accounts::UserById(4000000000u));
    EXPECT_FALSE(Accounts::GroupNameById(4000000000u));
}

} // namespace
