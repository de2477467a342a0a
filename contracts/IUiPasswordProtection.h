#pragma once

#include <string>

namespace Nimbex::Utilities {

// Password protection of the user interfaces: which areas are protected and
// whether a password is the configured one. Asked by the host's command
// dispatch only.
class IUiPasswordProtection {
public:
    virtual ~IUiPasswordProtection() = default;
    // True when the password matches the configured hash.
    virtual bool IsPasswordCorrect(const std::wstring& password) const = 0;
    // True when the password matches the given encoded hash.
    virtual bool IsPasswordHashCorrect(const std::wstring& password, const std::wstring& hash) const = 0;
    // A new encoded hash of the password (salted, so two calls differ).
    virtual std::wstring GetHashFromPassword(const std::wstring& password) const = 0;
    // True when a password is configured and the area is among the protected.
    virtual bool IsProtected(unsigned int area) const = 0;
};

} // namespace Nimbex::Utilities
