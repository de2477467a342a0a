/*
 * Takes a snapshot of the process's effective user: the id is read once, its name looked up at
 * once, and both are kept behind IUser, so a later change of either is not seen.
 */
#include "Ostrel/AuthUser.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "Ostrel/Text.h"
#include "SystemError.h"

namespace Nimbex::Utilities {
namespace {

class ProcessUser : public IUser {
public:
    ProcessUser(uid_t id, std::wstring name) : id(id), name(std::move(name)) {}
    bool HasAdminRights() const override { return id == 0; }
    std::wstring GetName() const override { return name; }
    unsigned int GetId() const override { return static_cast<unsigned int>(id); }

private:
    uid_t id;
    std::wstring name;
};

// The account name of the user id, or its decimal digits when the user
// database has no entry for it. Throws when the database cannot be read.
std::wstring NameOf(uid_t id)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The suggestion is only a starting size; sysconf gives -1 when it has none, and 1024 is used
    // then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    constexpr std::size_t MaxBuffer = 1 << 20;
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 1024 the buffer doubles ten times to 1048576;
        // if that is still too small, the error is thrown below.
        if (error == ERANGE && buffer.size() < MaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Some systems report a missing entry as ENOENT or ESRCH, so these lead to the digits.
        if (error != 0 && error != ENOENT && error != ESRCH) {
            throw std::runtime_error("Cannot read the user database for user " + std::to_string(id) + ": " +
                                     SystemErrorText(error));
        }
        if (found == nullptr || found->pw_name == nullptr) {
            return std::to_wstring(id);
        }
        // The name points into the buffer and must be copied before returning.
        return Text::FromUtf8Lossy(found->pw_name);
    }
}

} // namespace

std::shared_ptr<IUser> AuthUser::UserFromCurrentProcess()
{
    const uid_t id = ::geteuid();
    return std::make_shared<ProcessUser>(id, NameOf(id));
}

} // namespace Nimbex::Utilities
