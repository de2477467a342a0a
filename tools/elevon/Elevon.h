#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Pelgrin/Quarantine.h"
#include "Pelgrin/QuarantineItem.h"
#include "Pelgrin/Settings.h"

namespace Elevon {

// Exit codes of Elevon.exe.
enum ExitCode {
    ExitRestored = 0,      // every item is back
    ExitRestoreFailed = 1, // at least one item could not be restored (or rewritten)
    ExitUsage = 2,         // not exactly one argument
    ExitMalformed = 3,     // the argument is no Base64 restore (or rewrite) command with its items
    ExitSettings = 4,      // no usable settings file or quarantine folder
    ExitRefused = 5,       // an item is not an item of the quarantine folder
    ExitInternal = 6,      // anything else
    ExitCallerRefused = 7, // it runs with more rights than its caller, who is neither root nor the allowed user
};

// A failure with its exit code and the one line that explains it.
class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, const std::string& message) : std::runtime_error(message), code(code) {}
    ExitCode code;
};

// The item names under "payload"/"items" of the restore command whose UTF-8
// JSON text lies under the Base64 argument. Throws Failure(ExitMalformed).
std::vector<std::wstring> ParseRestoreCommand(std::string_view base64);

// The argument that asks for a rewrite instead of a restore starts with this,
// followed by the Base64 text of a UTF-8 JSON object whose "items" are
// {"item": NAME, "clean": BOOLEAN} objects. Base64 has no "-", so no restore
// command is ever taken for one.
inline constexpr std::string_view RewriteOption = "--rewrite=";

// The changes that the Base64 text after RewriteOption names. Throws
// Failure(ExitMalformed).
std::vector<Nimbex::Utilities::Quarantine::FlagChange> ParseRewriteCommand(std::string_view base64);

// Records the rescans of root's items that a service which is not root may
// read but cannot rewrite as root's: each change goes into a copy of root's
// file, everything but the flag taken from that file, the copy root's with
// the file's group and mode, swapped in for it. Only items of the folder
// (names as TrustedItem checks them) whose files are regular, with one name,
// and root's are changed; this program must run as root. Gives true when
// every change was recorded (the store's reasons are not shown). Throws Failure(ExitRefused) for a
// name that is no item of the folder (nothing is changed then) and
// Failure(ExitInternal) without root's rights.
bool RewriteRootItems(const std::wstring& folder,
                      const std::vector<Nimbex::Utilities::Quarantine::FlagChange>& changes);

// The settings file's settings, after checking that they are safe to trust:
// the file a regular file (not a link) of root or of the effective user,
// writable by neither group nor others, naming the quarantine folder, in a
// program folder of the same owners that others cannot write, nor a group
// other than root's. Throws Failure(ExitSettings).
Nimbex::Utilities::Settings TrustedSettings(const std::string& settingsFile);

// Refuses a caller that a program with more rights than its caller must not
// serve: anyone but root and the settings' elevation.allowedUser. Without
// extra rights every caller may go on (it restores with its own rights).
// Throws Failure(ExitSettings) for an allowed user that does not exist,
// Failure(ExitCallerRefused) for a caller it does not serve.
void CheckCaller(const Nimbex::Utilities::Settings& settings, const std::string& settingsFile);

// The quarantine folder the settings name (absolute, canonical), once it is
// shown to be a folder of root, the effective user or the caller that others
// cannot write. Throws Failure(ExitSettings).
std::wstring TrustedQuarantineFolder(const Nimbex::Utilities::Settings& settings);

// A checked item and the rights it may be restored with.
struct Trusted {
    std::shared_ptr<Nimbex::Utilities::QuarantineItem> item;
    // True when its ".qua" file is the caller's own, not root's nor the
    // effective user's: the caller could have written any owner, mode and
    // path into it, so it is restored with the caller's rights only.
    bool callersOwn = false;
    // The owner of the ".qua" file when it was checked; the restore refuses
    // a file of another owner swapped in under the same name since.
    std::uint32_t owner = 0;
};

// The item's description, once the name is shown to be an item of the folder:
// "<folder>/<name>.qua", a regular file (not a link) with one link, owned by
// root, the effective user or the caller, readable as a ".qua" item. Throws
// Failure(ExitRefused).
Trusted TrustedItem(const std::wstring& folder, const std::wstring& name);

// Restores the items in two rounds: first those of root or the effective
// user with this program's rights, then, after dropping every id to the
// caller's for good, the caller's own. Gives the positions (in the list) of
// the items that could not be restored. Throws Failure(ExitInternal) when
// the caller's items are due and the rights cannot be dropped; those items
// are then left untouched.
std::vector<std::size_t> RestoreItems(const std::wstring& folder, const std::vector<Trusted>& items);

// The settings file beside the running program: <program folder>/corvisk.json,
// with the folder found from /proc/self/exe. Throws Failure(ExitSettings).
std::string SettingsFileBesideProgram();

// The help text.
std::string HelpText();

} // namespace Elevon
