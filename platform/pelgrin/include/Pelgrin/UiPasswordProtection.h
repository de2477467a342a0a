#pragma once

#include <memory>
#include <set>
#include <string>

#include "IUiPasswordProtection.h"

namespace Nimbex::Utilities {

// The process's password-protection settings: an encoded Argon2id hash (empty:
// no password, nothing protected) and the protected areas.
struct ProtectionSettings {
    std::wstring passwordHash;
    std::set<unsigned int> protectedAreas;

    static ProtectionSettings Current();
    static void SetCurrent(ProtectionSettings settings);
};

// Password protection on libsodium's Argon2id, over the settings current
// when it is made.
class UiPasswordProtection : public IUiPasswordProtection {
public:
    // The work GetHashFromPassword puts into a new hash. Verifying uses the
    // cost recorded in the hash. Minimal is for tests only.
    enum class HashCost { Interactive, Minimal };

    UiPasswordProtection();
    explicit UiPasswordProtection(ProtectionSettings settings, HashCost cost = HashCost::Interactive);
    ~UiPasswordProtection() override;
    bool IsPasswordCorrect(const std::wstring& password) const override;
    bool IsPasswordHashCorrect(const std::wstring& password, const std::wstring& hash) const override;
    // Throws std::runtime_error when hashing fails (out of memory).
    std::wstring GetHashFromPassword(const std::wstring& password) const override;
    bool IsProtected(unsigned int area) const override;

    // Overwrites the text's characters with zeros before it is released.
    static void WipeText(std::wstring& text);

    // Verifications that run at once in the process; more wait their turn.
    // Each one takes the memory its hash names, so this bounds what a flood
    // of guesses can take.
    static constexpr unsigned int MaxConcurrentVerifications = 2;
    // The most verifications that have run at once in this process.
    static unsigned int PeakConcurrentVerifications();

private:
    ProtectionSettings settings;
    HashCost cost;
};

} // namespace Nimbex::Utilities
