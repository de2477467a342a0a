// The program check on Windows: a regular file (no reparse point) with a
// program's extension, owned by the system, the administrators or the
// current user, that neither everyone, nor the users, nor the authenticated
// users may change, in a folder they may not add to or delete from.

#include "Pelgrin/Loader.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwctype>
#include <memory>
#include <string>

namespace Nimbex::Utilities {

namespace {

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

bool CurrentUserSid(std::unique_ptr<BYTE[]>& sid)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<BYTE[]>(size);
    const bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    ::CloseHandle(token);
    if (!ok)
        return false;
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    const DWORD length = ::GetLengthSid(user);
    sid = std::make_unique<BYTE[]>(length);
    return ::CopySid(length, sid.get(), user) != 0;
}

bool TrustedOwner(PSID owner)
{
    if (owner == nullptr)
        return false;
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        return true;
    std::unique_ptr<BYTE[]> user;
    return CurrentUserSid(user) && ::EqualSid(owner, user.get());
}

// True when one of the groups that hold everybody may do any of the rights.
bool OthersMay(PACL dacl, ACCESS_MASK rights)
{
    if (dacl == nullptr)
        return true; // no list at all grants everything to everyone
    for (WELL_KNOWN_SID_TYPE group : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (!::CreateWellKnownSid(group, nullptr, sid, &size))
            return true;
        TRUSTEE_W trustee{};
        ::BuildTrusteeWithSidW(&trustee, sid);
        ACCESS_MASK granted = 0;
        if (::GetEffectiveRightsFromAclW(dacl, &trustee, &granted) != ERROR_SUCCESS || (granted & rights) != 0)
            return true;
    }
    return false;
}

bool TrustedObject(const std::wstring& path, ACCESS_MASK othersMayNot)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> freed(descriptor);
    return TrustedOwner(owner) && !OthersMay(dacl, othersMayNot);
}

bool HasProgramExtension(const std::wstring& path)
{
    const auto dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos)
        return false;
    std::wstring extension = path.substr(dot + 1);
    for (auto& c : extension)
        c = static_cast<wchar_t>(std::towlower(c));
    return extension == L"exe" || extension == L"dll";
}

} // namespace

bool Loader::CheckFile(const std::wstring& path) const
{
    if (path.empty() || path.find(L'\0') != std::wstring::npos || !HasProgramExtension(path))
        return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    constexpr ACCESS_MASK changeFile = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
    if (!TrustedObject(path, changeFile))
        return false;
    // Whoever can add to the folder can put another file in the program's place.
    const auto slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash == 2 ? 3 : slash);
    const DWORD folderAttributes = ::GetFileAttributesW(folder.c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES || (folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    constexpr ACCESS_MASK changeFolder =
        FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
    return TrustedObject(folder, changeFolder);
}

} // namespace Nimbex::Utilities
