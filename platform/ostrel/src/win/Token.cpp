#include "Token.h"

// The system headers that follow need the declarations of this one first.
#include <windows.h>

#include <memory>
#include <ntsecapi.h>
#include <sddl.h>
#include <stdexcept>

#include "Ostrel/Text.h"
#include "SystemError.h"

namespace Nimbex::Utilities {
namespace {

// Closes the handle when it goes out of scope.
class TokenHandle {
public:
    explicit TokenHandle(DWORD access = TOKEN_QUERY)
    {
        if (!::OpenProcessToken(::GetCurrentProcess(), access, &handle)) {
            handle = nullptr;
        }
    }
    ~TokenHandle()
    {
        if (handle != nullptr) {
            ::CloseHandle(handle);
        }
    }
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;
    HANDLE Get() const { return handle; }

private:
    HANDLE handle = nullptr;
};

// One class of the token's information, in a buffer that grows until it fits.
bool TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>& out)
{
    DWORD needed = 0;
    out.assign(256, 0);
    while (!::GetTokenInformation(token, what, out.data(), static_cast<DWORD>(out.size()), &needed)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= out.size()) {
            return false;
        }
        out.assign(needed, 0);
    }
    return true;
}

Sid Copy(PSID sid)
{
    const DWORD length = ::GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + length);
}

PSID Raw(const Sid& sid)
{
    return const_cast<unsigned char*>(sid.data());
}

AccountKind KindOf(SID_NAME_USE use)
{
    switch (use) {
    case SidTypeUser:
        return AccountKind::User;
    case SidTypeGroup:
    case SidTypeAlias:
    case SidTypeWellKnownGroup:
        return AccountKind::Group;
    default:
        return AccountKind::Other;
    }
}

bool IsNotMapped(DWORD error)
{
    return error == ERROR_NONE_MAPPED || error == ERROR_NO_SUCH_USER || error == ERROR_NO_SUCH_GROUP ||
           error == ERROR_NO_SUCH_ALIAS || error == ERROR_INVALID_SID;
}

} // namespace

Sid CurrentUserSid()
{
    const TokenHandle token;
    std::vector<unsigned char> information;
    if (token.Get() == nullptr || !TokenInformation(token.Get(), TokenUser, information)) {
        const DWORD error = ::GetLastError();
        throw std::runtime_error("cannot read the process token: " + SystemErrorText(error));
    }
    return Copy(reinterpret_cast<const TOKEN_USER*>(information.data())->User.Sid);
}

std::wstring CurrentUserSidText()
{
    try {
        const Sid sid = CurrentUserSid();
        wchar_t* text = nullptr;
        if (!::ConvertSidToStringSidW(Raw(sid), &text)) {
            return {};
        }
        std::wstring result(text);
        ::LocalFree(text);
        return result;
    } catch (const std::runtime_error&) {
        return {};
    }
}

// Asked of an identification copy of the process's token: with no token
// given, CheckTokenMembership would ask the calling thread's, which is a
// client's while the thread impersonates one.
bool TokenIsAdministrator()
{
    const TokenHandle token(TOKEN_QUERY | TOKEN_DUPLICATE);
    HANDLE identification = nullptr;
    if (token.Get() == nullptr || !::DuplicateToken(token.Get(), SecurityIdentification, &identification)) {
        return false;
    }
    const Sid administrators = BuiltinSid(DOMAIN_ALIAS_RID_ADMINS);
    BOOL member = FALSE;
    const bool asked = ::CheckTokenMembership(identification, Raw(administrators), &member) != FALSE;
    ::CloseHandle(identification);
    return asked && member;
}

bool TokenIsElevated()
{
    const TokenHandle token;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return token.Get() != nullptr &&
           ::GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

std::uint32_t RelativeId(const Sid& sid)
{
    const UCHAR count = *::GetSidSubAuthorityCount(Raw(sid));
    return count == 0 ? 0 : static_cast<std::uint32_t>(*::GetSidSubAuthority(Raw(sid), count - 1u));
}

// The domain that holds this process's user: the user's SID without its
// relative id when it is an account of a computer or a domain
// (S-1-5-21-...); otherwise (a service account such as LocalSystem,
// S-1-5-18) the computer's own account domain.
Sid AccountDomainSid()
{
    const Sid user = CurrentUserSid();
    const UCHAR count = *::GetSidSubAuthorityCount(Raw(user));
    if (count >= 5 && *::GetSidSubAuthority(Raw(user), 0) == SECURITY_NT_NON_UNIQUE) {
        Sid domain = user;
        domain.resize(::GetSidLengthRequired(static_cast<UCHAR>(count - 1)));
        *::GetSidSubAuthorityCount(Raw(domain)) = static_cast<UCHAR>(count - 1);
        return domain;
    }
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (::LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != 0) {
        throw std::runtime_error("cannot read the computer's account domain");
    }
    void* information = nullptr;
    const NTSTATUS status = ::LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &information);
    ::LsaClose(policy);
    if (status != 0 || information == nullptr) {
        throw std::runtime_error("cannot read the computer's account domain");
    }
    const PSID domain = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(information)->DomainSid;
    Sid copy = domain != nullptr ? Copy(domain) : Sid();
    ::LsaFreeMemory(information);
    if (copy.empty()) {
        throw std::runtime_error("the computer has no account domain");
    }
    return copy;
}

Sid WithRelativeId(const Sid& domain, std::uint32_t id)
{
    const UCHAR count = *::GetSidSubAuthorityCount(Raw(domain));
    Sid result = domain;
    result.resize(::GetSidLengthRequired(static_cast<UCHAR>(count + 1)));
    *::GetSidSubAuthorityCount(Raw(result)) = static_cast<UCHAR>(count + 1);
    *::GetSidSubAuthority(Raw(result), count) = id;
    return result;
}

Sid BuiltinSid(std::uint32_t id)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, id, 0, 0, 0, 0, 0, 0, &sid)) {
        throw std::runtime_error("cannot make a SID: " + SystemErrorText(::GetLastError()));
    }
    Sid copy = Copy(sid);
    ::FreeSid(sid);
    return copy;
}

bool AccountByName(const std::wstring& name, Account& account)
{
    if (name.empty() || name.find(L'\0') != std::wstring::npos) {
        return false;
    }
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    std::vector<wchar_t> domain(256);
    for (;;) {
        DWORD sidSize = static_cast<DWORD>(sid.size());
        DWORD domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use = SidTypeUnknown;
        if (::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
            account.sid = Copy(sid.data());
            account.kind = KindOf(use);
            const auto slash = name.rfind(L'\\');
            account.name = slash == std::wstring::npos ? name : name.substr(slash + 1);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (IsNotMapped(error)) {
            return false;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER || (sidSize <= sid.size() && domainSize <= domain.size())) {
            throw std::runtime_error("cannot look up the account " + Text::ToUtf8(name) + ": " +
                                     SystemErrorText(error));
        }
        sid.resize(std::max<std::size_t>(sidSize, sid.size()));
        domain.resize(std::max<std::size_t>(domainSize, domain.size()));
    }
}

bool AccountBySid(const Sid& sid, Account& account)
{
    if (sid.empty() || !::IsValidSid(Raw(sid))) {
        return false;
    }
    std::vector<wchar_t> name(256);
    std::vector<wchar_t> domain(256);
    for (;;) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use = SidTypeUnknown;
        if (::LookupAccountSidW(nullptr, Raw(sid), name.data(), &nameSize, domain.data(), &domainSize, &use)) {
            account.sid = sid;
            account.name = name.data();
            account.kind = KindOf(use);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (IsNotMapped(error)) {
            return false;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER || (nameSize <= name.size() && domainSize <= domain.size())) {
            throw std::runtime_error("cannot look up an account by its SID: " + SystemErrorText(error));
        }
        name.resize(std::max<std::size_t>(nameSize, name.size()));
        domain.resize(std::max<std::size_t>(domainSize, domain.size()));
    }
}

} // namespace Nimbex::Utilities
