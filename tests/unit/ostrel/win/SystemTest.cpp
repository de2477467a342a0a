#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <string>

#include "Ostrel/Accounts.h"
#include "Ostrel/AuthUser.h"
#include "Ostrel/OSInfo.h"
#include "Ostrel/Text.h"
#include "unit/ostrel/win/WinTestSupport.h"

using Nimbex::Utilities::AuthUser;
using Nimbex::Utilities::OSInfo;
namespace Accounts = Nimbex::Utilities::Accounts;
namespace Text = Nimbex::Utilities::Text;

namespace {

std::wstring LoggedOnName()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    return ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring();
}

// The token's user, and the look-ups by name and by id agree on it; the
// built-in administrators' group has its well-known id.
TEST(TheWindowsAccounts, AgreeWithTheProcessTokenAndTheWellKnownGroups)
{
    const auto user = AuthUser::UserFromCurrentProcess();
    ASSERT_NE(user, nullptr);
    const std::wstring name = LoggedOnName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(user->GetName(), name);
    EXPECT_GT(user->GetId(), 0u);

    const auto byName = Accounts::UserByName(Text::ToUtf8(name));
    ASSERT_TRUE(byName.has_value());
    EXPECT_EQ(byName->id, user->GetId());
    const auto byId = Accounts::UserById(user->GetId());
    ASSERT_TRUE(byId.has_value());
    EXPECT_EQ(byId->name, Text::ToUtf8(name));

    EXPECT_EQ(Accounts::GroupByName("Administrators"), std::optional<std::uint32_t>(544));
    EXPECT_EQ(Accounts::GroupNameById(544), std::optional<std::string>("Administrators"));
    EXPECT_FALSE(Accounts::GroupByName(Text::ToUtf8(name))) << "a user is no group";
    EXPECT_FALSE(Accounts::UserByName("Administrators")) << "a group is no user";
    EXPECT_FALSE(Accounts::UserByName("no-such-corvisk-account"));
    EXPECT_FALSE(Accounts::GroupByName("no-such-corvisk-group"));
    EXPECT_FALSE(Accounts::UserByName("bad\xFF"));
    EXPECT_FALSE(Accounts::UserById(4000000000u));
    EXPECT_FALSE(Accounts::GroupNameById(4000000000u));
}

// Administrator rights are what the token holds now: under UAC a member of
// the administrators without elevation has none.
TEST(TheWindowsProcessUser, HasAdministratorRightsExactlyWhenItsTokenIsAnAdministrators)
{
    if (OstrelWinTest::RunsUnderWine()) {
        GTEST_SKIP() << "Wine gives every process an administrator's token and has no UAC: there is neither a "
                        "filtered token nor a user without the rights to compare with";
    }
    EXPECT_EQ(AuthUser::UserFromCurrentProcess()->HasAdminRights(), ::IsUserAnAdmin() != FALSE);
}

TEST(TheWindowsVersionTest, AnswersAsTheSystemsVersionNumberSays)
{
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto rtlGetVersion = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    ASSERT_NE(rtlGetVersion, nullptr);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_EQ(rtlGetVersion(&version), 0);
    EXPECT_EQ(OSInfo::IsAtLeastWindowsVista(), version.dwMajorVersion >= 6);
}

} // namespace
