/*
 * Compares the user object built for the running process with what the system calls report about
 * its effective user.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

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
    // An account without a passwd entry is expected to go by its decimal user id.
    const std::string expected = entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
    EXPECT_EQ(user->GetName(), std::wstring(expected.begin(), expected.end()));
}

} // namespace
