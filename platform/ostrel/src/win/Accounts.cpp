#include "Ostrel/Accounts.h"

// The system headers that follow need the declarations of this one first.
#include <windows.h>

#include <lm.h>
#include <stdexcept>

#include "Ostrel/Text.h"
#include "Token.h"

// Accounts on Windows are SIDs; the ids here are their relative ids (the last
// sub-authority). A user id is taken in the domain of this process's user (the
// computer's own accounts, or the domain's for a domain user; the computer's
// for a service account such as LocalSystem); a group id in
// the built-in domain first (544 the administrators, 545 the users), then in
// the user's domain. Names are those of the account database, in UTF-8.
namespace Nimbex::Utilities::Accounts {
namespace {

std::wstring WideName(const std::string& name)
{
    try {
        return Text::FromUtf8(name);
    } catch (const std::invalid_argument&) {
        return {}; // no account has such a name
    }
}

// The primary group of a user of this computer; the group "None" (513,
// Domain Users on a domain), every account's default, when the computer
// cannot say.
std::uint32_t PrimaryGroupOf(const std::wstring& name)
{
    constexpr std::uint32_t DefaultGroup = DOMAIN_GROUP_RID_USERS;
    LPBYTE information = nullptr;
    if (::NetUserGetInfo(nullptr, name.c_str(), 3, &information) != NERR_Success || information == nullptr) {
        return DefaultGroup;
    }
    const std::uint32_t group = reinterpret_cast<const USER_INFO_3*>(information)->usri3_primary_group_id;
    ::NetApiBufferFree(information);
    return group != 0 ? group : DefaultGroup;
}

std::optional<User> UserOf(const Account& account)
{
    if (account.kind != AccountKind::User) {
        return std::nullopt;
    }
    return User{RelativeId(account.sid), PrimaryGroupOf(account.name), Text::ToUtf8(account.name)};
}

} // namespace

std::optional<User> UserById(std::uint32_t id)
{
    Account account;
    if (!AccountBySid(WithRelativeId(AccountDomainSid(), id), account)) {
        return std::nullopt;
    }
    return UserOf(account);
}

std::optional<User> UserByName(const std::string& name)
{
    Account account;
    const std::wstring wide = WideName(name);
    if (wide.empty() || !AccountByName(wide, account)) {
        return std::nullopt;
    }
    return UserOf(account);
}

std::optional<std::uint32_t> GroupByName(const std::string& name)
{
    Account account;
    const std::wstring wide = WideName(name);
    if (wide.empty() || !AccountByName(wide, account) || account.kind != AccountKind::Group) {
        return std::nullopt;
    }
    return RelativeId(account.sid);
}

std::optional<std::string> GroupNameById(std::uint32_t id)
{
    Account account;
    for (const Sid& sid : {BuiltinSid(id), WithRelativeId(AccountDomainSid(), id)}) {
        if (AccountBySid(sid, account) && account.kind == AccountKind::Group) {
            return Text::ToUtf8(account.name);
        }
    }
    return std::nullopt;
}

} // namespace Nimbex::Utilities::Accounts
