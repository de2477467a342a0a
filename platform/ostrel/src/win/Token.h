#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The process token and the account database, in the few questions the
// library asks of them. The only place that calls the security functions.
namespace Nimbex::Utilities {

// A security identifier, copied into memory of its own.
using Sid = std::vector<unsigned char>;

// The user of this process's token; throws std::runtime_error when the
// token cannot be read.
Sid CurrentUserSid();
// The same in its text form (S-1-5-21-...), or empty when it cannot be read.
std::wstring CurrentUserSidText();
// True when this process's token is a member of the administrators: an
// elevated token, or one without UAC's filtering. A filtered administrator
// token (UAC's "deny only" membership) does not count.
bool TokenIsAdministrator();
// True when the token is elevated (TokenElevation); false before Vista.
bool TokenIsElevated();

// The last sub-authority of the SID: the relative id that names an account
// within its domain (500 the administrator, 544 the administrators, 1000
// and up the accounts made later).
std::uint32_t RelativeId(const Sid& sid);
// The domain whose accounts' relative ids the look-ups by id take: that of
// this process's user, or the computer's own for a service account. Throws
// std::runtime_error when it cannot be read.
Sid AccountDomainSid();
// The SID of the domain's account `id`.
Sid WithRelativeId(const Sid& domain, std::uint32_t id);
// The SID of the built-in domain's alias `id` (S-1-5-32-id).
Sid BuiltinSid(std::uint32_t id);

enum class AccountKind { User, Group, Other };

struct Account {
    Sid sid;
    std::wstring name;
    AccountKind kind = AccountKind::Other;
};

// The account that the name (or DOMAIN\name) names on this computer; false
// when there is none. Throws std::runtime_error when the database cannot
// be asked.
bool AccountByName(const std::wstring& name, Account& account);
// The same for the SID.
bool AccountBySid(const Sid& sid, Account& account);

} // namespace Nimbex::Utilities
