/*
 * Hashes and verifies passwords with libsodium and decides which areas need one. Each object works
 * on its own copy of the settings, while the process-wide current settings sit behind a mutex.
 * Both ways of checking a password end in Verify, which limits how many verifications run at once.
 */
#include "Pelgrin/UiPasswordProtection.h"

#include <atomic>
#include <mutex>
#include <semaphore>
#include <stdexcept>

#include <sodium.h>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

std::mutex& SettingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The reference may be used only while SettingsMutex is held.
ProtectionSettings& CurrentSettings()
{
    static ProtectionSettings settings;
    return settings;
}

void InitialiseSodium()
{
    // Runs once, even with several threads; a failure is remembered, so every later call throws
    // too. A positive result means the library was already initialised.
    static const int result = sodium_init();
    if (result < 0)
        throw std::runtime_error("the password library could not be initialised");
}

// The password as UTF-8, wiped when it goes out of scope.
class Utf8Secret {
public:
    explicit Utf8Secret(const std::wstring& password) : text(Text::ToUtf8(password)) {}
    ~Utf8Secret() { sodium_memzero(text.data(), text.size()); }
    Utf8Secret(const Utf8Secret&) = delete;
    Utf8Secret& operator=(const Utf8Secret&) = delete;
    const char* data() const { return text.data(); }
    unsigned long long size() const { return text.size(); }

private:
    std::string text;
};

// Each verification takes the memory its hash names (64 MiB for an
// interactive one): a flood of guesses must wait its turn rather than take
// the host's memory.
class VerificationSlots {
public:
    class Held {
    public:
        explicit Held(VerificationSlots& slots) : slots(slots)
        {
            // Waits before counting, so running never exceeds the number of slots.
            slots.free.acquire();
            const unsigned int now = ++slots.running;
            unsigned int peak = slots.peak.load();
            // A failed exchange reloads peak, so the loop ends once another thread has stored a
            // value at least as high: with now 3 and peak raised to 4, nothing is written.
            while (now > peak && !slots.peak.compare_exchange_weak(peak, now)) {
            }
        }
        ~Held()
        {
            // Counted down before the slot is freed; otherwise the next holder could push the
            // count past the limit.
            --slots.running;
            slots.free.release();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        VerificationSlots& slots;
    };

    unsigned int Peak() const { return peak.load(); }

private:
    std::counting_semaphore<UiPasswordProtection::MaxConcurrentVerifications> free{
        UiPasswordProtection::MaxConcurrentVerifications};
    std::atomic<unsigned int> running{0};
    std::atomic<unsigned int> peak{0};
};

VerificationSlots& Slots()
{
    static VerificationSlots slots;
    return slots;
}

// An empty, unconvertible or overlong hash gives false, just as a wrong password does; only a
// failed library initialisation throws.
bool Verify(const std::wstring& password, const std::wstring& hash)
{
    if (hash.empty())
        return false;
    InitialiseSodium();
    std::string encoded;
    try {
        encoded = Text::ToUtf8(hash);
    } catch (const std::invalid_argument&) {
        return false;
    }
    // crypto_pwhash_STRBYTES includes the terminating zero, so the longest text accepted is one
    // byte shorter.
    if (encoded.size() >= crypto_pwhash_STRBYTES)
        return false;
    try {
        // Converted before waiting, so a password that is not valid Unicode takes no slot.
        const Utf8Secret secret(password);
        const VerificationSlots::Held slot(Slots());
        return crypto_pwhash_str_verify(encoded.c_str(), secret.data(), secret.size()) == 0;
    } catch (const std::invalid_argument&) {
        return false; // not valid Unicode: cannot be the password
    }
}

} // namespace

ProtectionSettings ProtectionSettings::Current()
{
    std::lock_guard lock(SettingsMutex());
    return CurrentSettings();
}

void ProtectionSettings::SetCurrent(ProtectionSettings settings)
{
    std::lock_guard lock(SettingsMutex());
    CurrentSettings() = std::move(settings);
}

// A snapshot: a later SetCurrent does not reach objects that already exist.
UiPasswordProtection::UiPasswordProtection() : UiPasswordProtection(ProtectionSettings::Current()) {}

UiPasswordProtection::UiPasswordProtection(ProtectionSettings settings, HashCost cost)
    : settings(std::move(settings)), cost(cost)
{
}

UiPasswordProtection::~UiPasswordProtection() = default;

bool UiPasswordProtection::IsPasswordCorrect(const std::wstring& password) const
{
    return Verify(password, settings.passwordHash);
}

bool UiPasswordProtection::IsPasswordHashCorrect(const std::wstring& password, const std::wstring& hash) const
{
    return Verify(password, hash);
}

// The salt is random, so the same password gives a different text each time; compare through
// Verify, never as strings. Salt and cost are part of the text, so verification needs no cost
// setting.
std::wstring UiPasswordProtection::GetHashFromPassword(const std::wstring& password) const
{
    InitialiseSodium();
    const Utf8Secret secret(password);
    const bool minimal = cost == HashCost::Minimal;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, secret.data(), secret.size(),
                          minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("the password could not be hashed (out of memory)");
    return Text::FromUtf8(hash);
}

bool UiPasswordProtection::IsProtected(unsigned int area) const
{
    // Without a password hash no area is protected, even one that is listed.
    return !settings.passwordHash.empty() && settings.protectedAreas.count(area) != 0;
}

unsigned int UiPasswordProtection::PeakConcurrentVerifications()
{
    return Slots().Peak();
}

void UiPasswordProtection::WipeText(std::wstring& text)
{
    // Overwrites the characters with zeros but keeps the length, so the text does not become
    // empty.
    sodium_memzero(text.data(), text.size() * sizeof(wchar_t));
}

} // namespace Nimbex::Utilities
