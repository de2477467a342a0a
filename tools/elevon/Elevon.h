#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Pelgrin/QuarantineItem.h"

namespace Elevon {

// Exit codes of Elevon.exe.
enum ExitCode {
    ExitRestored = 0,      // every item is back
    ExitRestoreFailed = 1, // at least one item could not be restored
    ExitUsage = 2,         // not exactly one argument
    ExitMalformed = 3,     // the argument is no Base64 restore command with "payload"/"items"
    ExitSettings = 4,      // no usable settings file or quarantine folder
    ExitRefused = 5,       // an item is not an item of the quarantine folder
    ExitInternal = 6,      // anything else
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

// The quarantine folder named by the settings file (absolute, canonical), after
// checking that the file and the folder are safe to trust: not symbolic
// links, owned by root or by the effective user, not writable by others (the
// file not by its group either). Throws Failure(ExitSettings).
std::wstring TrustedQuarantineFolder(const std::string& settingsFile);

// The item's description, once the name is shown to be an item of the folder:
// "<folder>/<name>.qua", a regular file (not a link) with one link, owned by
// root or by the effective user, readable as a ".qua" item. Throws
// Failure(ExitRefused).
std::shared_ptr<Nimbex::Utilities::QuarantineItem> TrustedItem(const std::wstring& folder, const std::wstring& name);

// The settings file beside the running program: <program folder>/corvisk.json,
// with the folder found from /proc/self/exe. Throws Failure(ExitSettings).
std::string SettingsFileBesideProgram();

// The help text.
std::string HelpText();

} // namespace Elevon
