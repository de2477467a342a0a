#include "Ostrel/AuthUser.h"

#include <stdexcept>
#include <string>

#include "Token.h"

namespace Nimbex::Utilities {
namespace {

class ProcessUser : public IUser {
public:
    ProcessUser(unsigned int id, std::wstring name, bool administrator)
        : id(id), name(std::move(name)), administrator(administrator)
    {
    }
    bool HasAdminRights() const override { return administrator; }
    std::wstring GetName() const override { return name; }
    unsigned int GetId() const override { return id; }

private:
    unsigned int id;
    std::wstring name;
    bool administrator;
};

} // namespace

// The token's user: its account name (the SID's text when the account
// database has no name for it), its relative id, and administrator rights
// as the token has them now. Under UAC a member of the administrators that
// was not elevated has no administrator rights: the restore then goes
// through the elevation program.
std::shared_ptr<IUser> AuthUser::UserFromCurrentProcess()
{
    const Sid sid = CurrentUserSid();
    Account account;
    std::wstring name;
    try {
        if (AccountBySid(sid, account)) {
            name = account.name;
        }
    } catch (const std::runtime_error& failure) {
        throw std::runtime_error(std::string("Cannot read the account database: ") + failure.what());
    }
    if (name.empty()) {
        name = CurrentUserSidText();
    }
    return std::make_shared<ProcessUser>(RelativeId(sid), std::move(name), TokenIsAdministrator());
}

} // namespace Nimbex::Utilities
