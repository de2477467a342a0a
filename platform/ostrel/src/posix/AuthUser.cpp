#include "Ostrel/AuthUser.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "Ostrel/Accounts.h"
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
    try {
        const auto user = Accounts::UserById(id);
        return user && !user->name.empty() ? Text::FromUtf8Lossy(user->name) : std::to_wstring(id);
    } catch (const std::runtime_error& failure) {
        throw std::runtime_error(std::string("Cannot read the user database: ") + failure.what());
    }
}

} // namespace

std::shared_ptr<IUser> AuthUser::UserFromCurrentProcess()
{
    const uid_t id = ::geteuid();
    return std::make_shared<ProcessUser>(id, NameOf(id));
}

} // namespace Nimbex::Utilities
