#include "Ostrel/Directory.h"

// The system headers that follow need the declarations of this one first.
#include <windows.h>

#include <memory>
#include <sddl.h>
#include <string>

#include "Token.h"
#include "WidePath.h"

namespace Nimbex::Utilities {
namespace {

bool IsFolder(const std::wstring& longPath)
{
    const DWORD attributes = ::GetFileAttributesW(longPath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The private folder's security: full control for the user who makes it,
// the system and the administrators, and nobody else; protected, so that
// nothing is taken over from the parent. The counterpart of mode 0700.
class PrivateFolderSecurity {
public:
    PrivateFolderSecurity()
    {
        const std::wstring user = CurrentUserSidText();
        if (user.empty()) {
            return;
        }
        const std::wstring text = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")";
        PSECURITY_DESCRIPTOR made = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made, nullptr)) {
            descriptor.reset(made);
            attributes.nLength = sizeof attributes;
            attributes.lpSecurityDescriptor = descriptor.get();
            attributes.bInheritHandle = FALSE;
        }
    }
    // Null when the descriptor could not be made: the folder is then not made.
    SECURITY_ATTRIBUTES* Get() { return descriptor ? &attributes : nullptr; }

private:
    struct Free {
        void operator()(void* memory) const { ::LocalFree(memory); }
    };
    std::unique_ptr<void, Free> descriptor;
    SECURITY_ATTRIBUTES attributes{};
};

} // namespace

bool Directory::Exists(const std::wstring& path) const
{
    const std::wstring longPath = LongPath(path);
    return !longPath.empty() && IsFolder(longPath);
}

// Creates each missing component in turn below the root, like "mkdir -p".
// A component that already exists is accepted when it is a folder (or a
// junction to one); a concurrent creator of the same folder is no failure.
bool Directory::Create(const std::wstring& path) const
{
    const std::wstring longPath = LongPath(path);
    if (longPath.empty()) {
        return false;
    }
    if (IsFolder(longPath)) {
        return true;
    }
    const std::size_t root = LongPathRootLength(longPath);
    if (root == 0) {
        return false;
    }
    PrivateFolderSecurity security;
    if (security.Get() == nullptr) {
        return false;
    }
    for (std::size_t end = longPath.find(L'\\', root);; end = longPath.find(L'\\', end + 1)) {
        const std::wstring prefix = longPath.substr(0, end);
        if (prefix.size() > root && prefix.back() != L'\\' && !IsFolder(prefix) &&
            !::CreateDirectoryW(prefix.c_str(), security.Get()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        if (end == std::wstring::npos) {
            break;
        }
    }
    return IsFolder(longPath);
}

} // namespace Nimbex::Utilities
