#pragma once

#include <memory>
#include <string>

namespace Nimbex::Utilities {

// A user of the system.
class IUser {
public:
    virtual ~IUser() = default;
    // True when the user has administrator rights (the effective user is root).
    virtual bool HasAdminRights() const = 0;
    virtual std::wstring GetName() const = 0;
    virtual unsigned int GetId() const = 0;
};

class AuthUser {
public:
    // The effective user of this process; throws std::runtime_error when it
    // cannot be determined.
    static std::shared_ptr<IUser> UserFromCurrentProcess();
};

} // namespace Nimbex::Utilities
