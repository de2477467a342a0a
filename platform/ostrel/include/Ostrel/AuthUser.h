#pragma once

#include <memory>
#include <string>

namespace Nimbex::Utilities {

// A user of the system.
class IUser {
public:
    virtual ~IUser() = default;
    // True when the user has administrator rights (the effective user is
    // root; on Windows the token is a member of the administrators, which a
    // token that UAC filtered is not).
    virtual bool HasAdminRights() const = 0;
    virtual std::wstring GetName() const = 0;
    // The uid; on Windows the relative id of the user's SID.
    virtual unsigned int GetId() const = 0;
};

class AuthUser {
public:
    // The effective user of this process; throws std::runtime_error when it
    // cannot be determined.
    static std::shared_ptr<IUser> UserFromCurrentProcess();
};

} // namespace Nimbex::Utilities
