/*
 * Turns a Base64 command into checked quarantine items and restores them, or rewrites the flags of
 * root's items, under the rights the program runs with. The settings come first: TrustedSettings
 * loads them, CheckCaller decides from them who is served, and TrustedQuarantineFolder turns them
 * into the one folder that item names are compared with. TrustedItem then ties each name to an
 * owner and a class of rights, and RestoreItems acts on those results. RestoreItems may give up
 * the program's rights for good, so work that needs them has to come before it. Problems found by
 * the checks leave as Failure, which carries the exit code.
 */
#include "Elevon.h"

#include <algorithm>
#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FileFacts.h"
#include "Ostrel/Base64.h"
#include "Ostrel/Path.h"
#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/Settings.h"

namespace Elevon {
namespace {

using Json = nlohmann::json;
namespace Text = Nimbex::Utilities::Text;
using Nimbex::Utilities::Path;

// This is 1048576 bytes; ReadSmallFile refuses only what exceeds the limit, so a file of exactly
// this size is still read.
constexpr std::size_t maxSettingsSize = 1u << 20;

// The noreturn mark matters to ParseRewriteCommand, whose last catch block ends in this call and
// has no value to return.
[[noreturn]] void Malformed(const std::string& what)
{
    throw Failure(ExitMalformed, "malformed restore command: " + what);
}

// Gives a fixed phrase when the text cannot be converted, so that building a refusal message does
// not itself throw. TrustedItem and TrustedQuarantineFolder also use the result as the path they
// examine, so it must stay an exact conversion, without quotes or shortening.
std::string Shown(const std::wstring& text)
{
    try {
        return Text::ToUtf8(text);
    } catch (const std::invalid_argument&) {
        return "(a name that is not valid Unicode)";
    }
}

} // namespace

std::vector<std::wstring> ParseRestoreCommand(std::string_view base64)
{
    std::wstring decoded;
    try {
        decoded = Nimbex::Utilities::Base64::Decode(Text::FromUtf8(base64));
    } catch (const std::invalid_argument&) {
        Malformed("the argument is not Base64 of UTF-8 text");
    }
    // The last argument turns parse exceptions off: bad JSON comes back as a discarded value,
    // which the next check turns into a Failure.
    const Json command = Json::parse(Text::ToUtf8(decoded), nullptr, false);
    if (command.is_discarded()) {
        Malformed("the text under the Base64 is not JSON");
    }
    // The key must be known to exist before it is indexed: on a const Json, operator[] cannot add
    // a missing key and has no defined result for one.
    if (!command.is_object() || !command.contains("payload") || !command["payload"].is_object()) {
        Malformed("no \"payload\" object");
    }
    const Json& payload = command["payload"];
    if (!payload.contains("items") || !payload["items"].is_array()) {
        Malformed("no \"payload\"/\"items\" array");
    }
    std::vector<std::wstring> names;
    // One entry that is not text rejects the whole command, so no partial list is returned. An
    // empty array passes and gives an empty list; duplicates and order are kept.
    for (const auto& item : payload["items"]) {
        if (!item.is_string()) {
            Malformed("an entry of \"items\" is not text");
        }
        names.push_back(Text::FromUtf8(item.get<std::string>()));
    }
    return names;
}

std::vector<Nimbex::Utilities::Quarantine::FlagChange> ParseRewriteCommand(std::string_view base64)
{
    std::wstring decoded;
    try {
        decoded = Nimbex::Utilities::Base64::Decode(Text::FromUtf8(base64));
    } catch (const std::invalid_argument&) {
        Malformed("the rewrite is not Base64 of UTF-8 text");
    }
    try {
        // The parser's own message becomes the text of the Failure, so the reason it gives reaches
        // the user behind the usual prefix.
        return Nimbex::Utilities::Quarantine::ParseFlagChanges(Text::ToUtf8(decoded));
    } catch (const std::invalid_argument& fault) {
        Malformed(fault.what());
    }
}

bool RewriteRootItems(const std::wstring& folder, const std::vector<Nimbex::Utilities::Quarantine::FlagChange>& changes)
{
    // The effective id counts here, so a setuid root copy passes whoever started it. After
    // BecomeCaller has dropped to an ordinary user this would throw.
    if (::geteuid() != 0) {
        throw Failure(ExitInternal, "rewrites root's items only with root's rights");
    }
    // Every name is checked before the store is created, so a bad name at the end of the list
    // still prevents the changes before it.
    for (const auto& change : changes) {
        if (!Nimbex::Utilities::QuaFile::IsItemName(change.name) || Path::GetParent(change.name) != folder) {
            throw Failure(ExitRefused,
                          "refused " + Shown(change.name) + ": not an item of the quarantine folder " + Shown(folder));
        }
    }
    // The store opens each file once, checks it (regular, one name, root's,
    // an item) and copies it from that open file.
    Nimbex::Utilities::Quarantine store(folder);
    // The 0 is root's user id, the owner that the items must have.
    return store.RewriteFlagsOwnedBy(changes, 0);
}

std::string SettingsFileBesideProgram()
{
#ifdef CORVISK_TRUSTED_SETTINGS
    // An installed copy trusts only the settings its package puts in place:
    // the path is fixed when the program is built, so no caller can move it.
    return CORVISK_TRUSTED_SETTINGS;
#else
    const auto program = FileFacts::RunningProgram();
    if (!program) {
        throw Failure(ExitSettings, "cannot find its own program file");
    }
    // The cut keeps the folder without its slash: "/opt/x/Elevon" gives "/opt/x" and then
    // "/opt/x/corvisk.json". For a program directly under "/", the slash is at 0, the folder part
    // is empty and the result is "/corvisk.json".
    const auto slash = program->rfind('/');
    return program->substr(0, slash == std::string::npos ? 0 : slash) + "/corvisk.json";
#endif
}

Nimbex::Utilities::Settings TrustedSettings(const std::string& settingsFile)
{
    // The lambda always throws, but its type is void and the compiler cannot tell, which is why an
    // unreachable return closes the function.
    const auto fail = [&](const std::string& what) -> void { throw Failure(ExitSettings, what); };
    const auto facts = FileFacts::Look(settingsFile);
    if (!facts) {
        fail("no settings file " + settingsFile);
    }
    if (!facts->regular || facts->symlink) {
        fail("the settings file " + settingsFile + " is not a regular file");
    }
    if (!FileFacts::OwnedByRootOrMe(*facts) || facts->groupWritable || facts->othersWritable) {
        fail("the settings file " + settingsFile + " may be changed by others (owner or mode)");
    }
    // Whoever may rename entries of the program folder may swap the settings.
    const auto folder = FileFacts::Folder(settingsFile);
    // Group write access is tolerated only for group 0: a root folder of mode 0775 passes with
    // group 0 and fails with group 50. The file itself gets no such exception above.
    const auto folderFacts = FileFacts::Look(folder);
    if (!folderFacts || !FileFacts::OwnedByRootOrMe(*folderFacts) || folderFacts->othersWritable ||
        (folderFacts->groupWritable && folderFacts->group != 0)) {
        fail("the program folder " + folder + " may be changed by others (owner, group or mode)");
    }
    const auto content = FileFacts::ReadSmallFile(settingsFile, maxSettingsSize);
    if (!content) {
        fail("cannot read the settings file " + settingsFile);
    }
    // The folder must be named: a default would depend on the working directory.
    const Json raw = Json::parse(*content, nullptr, false);
    // Either key is enough. This parse only proves that one of them is present; the values handed
    // back come from Load below.
    if (raw.is_discarded() || !raw.is_object() ||
        (!raw.contains("quarantineDirectory") && !raw.contains("dataDirectory"))) {
        fail("the settings file " + settingsFile + " names no quarantine folder");
    }
    try {
        // Load may throw exceptions of its own; they are turned into Failure so that the exit code
        // remains the one for settings.
        return Nimbex::Utilities::Settings::Load(Text::FromUtf8(settingsFile));
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return {};
}

void CheckCaller(const Nimbex::Utilities::Settings& settings, const std::string& settingsFile)
{
    // An unknown name is a fault of the settings whoever calls, never "allow".
    std::optional<uid_t> allowed;
    // Without a configured user the optional stays empty, which leaves root as the only caller an
    // elevated program serves.
    if (!settings.elevationAllowedUser.empty()) {
        const std::string name = Shown(settings.elevationAllowedUser);
        try {
            allowed = FileFacts::UserId(name);
        } catch (const std::runtime_error& error) {
            throw Failure(ExitSettings, error.what());
        }
        if (!allowed) {
            throw Failure(ExitSettings, "the settings file " + settingsFile + " allows the user " + name +
                                            ", who does not exist (elevation.allowedUser)");
        }
    }
    const uid_t caller = FileFacts::Caller();
    // An empty optional equals no uid, so the last comparison is false when no user is configured.
    // With allowed 1000, an elevated run by caller 1000 goes on and one by 1001 is refused;
    // without elevation both go on.
    if (!FileFacts::Elevated() || caller == 0 || caller == allowed) {
        return;
    }
    throw Failure(ExitCallerRefused, "refused: it runs with more rights than its caller (uid " +
                                         std::to_string(caller) + "), and serves only root and the user that " +
                                         "elevation.allowedUser names in " + settingsFile);
}

std::wstring TrustedQuarantineFolder(const Nimbex::Utilities::Settings& settings)
{
    const auto fail = [&](const std::string& what) -> void { throw Failure(ExitSettings, what); };
    const std::wstring& configured = settings.quarantineDirectory;
    // Links are resolved first because Look does not follow them and would report a link instead
    // of the folder. The canonical text is also what TrustedItem compares parents with: if
    // "/var/q" links to "/data/q", items must be named under "/data/q".
    const auto canonical = FileFacts::Canonical(Shown(configured));
    if (!canonical) {
        fail("the quarantine folder " + Shown(configured) + " does not exist");
    }
    const auto folderOfItems = FileFacts::Look(*canonical);
    if (!folderOfItems || !folderOfItems->directory || !FileFacts::OwnedByRootMeOrCaller(*folderOfItems) ||
        folderOfItems->othersWritable) {
        fail("the quarantine folder " + *canonical + " is no folder of root or of the caller closed to others");
    }
    return Text::FromUtf8(*canonical);
}

Trusted TrustedItem(const std::wstring& folder, const std::wstring& name)
{
    const std::string shown = Shown(name);
    const auto refuse = [&](const std::string& why) -> void {
        throw Failure(ExitRefused, "refused " + shown + ": " + why);
    };
    // The parent is compared as plain text, so the folder has to be the string that
    // TrustedQuarantineFolder returned. This comes before any access to the file, so names outside
    // the folder are not even examined.
    if (!Nimbex::Utilities::QuaFile::IsItemName(name) || Path::GetParent(name) != folder) {
        refuse("not an item of the quarantine folder " + Shown(folder));
    }
    const auto facts = FileFacts::Look(shown);
    if (!facts) {
        refuse("no such item");
    }
    // A second hard link would mean that the same file also has a name elsewhere, outside the
    // control of the quarantine folder.
    if (!facts->regular || facts->symlink || facts->links != 1) {
        refuse("not a regular file with a single name");
    }
    if (!FileFacts::OwnedByRootMeOrCaller(*facts)) {
        refuse("owned by another user");
    }
    std::shared_ptr<Nimbex::Utilities::QuarantineItem> item;
    try {
        item = Nimbex::Utilities::Quarantine::GetQuarantineFileInfo(name);
    } catch (const std::exception& error) {
        refuse(error.what());
    }
    // The description must carry the very name that was checked, or the checks above would vouch
    // for a different path.
    if (!item || item->GetFilePath() != name) {
        refuse("not a readable quarantine item");
    }
    // Both the class of rights and the owner come from the one Look above, so they describe the
    // same state of the file.
    return {item, FileFacts::OwnedByCallerOnly(*facts), static_cast<std::uint32_t>(facts->owner)};
}

std::vector<std::size_t> RestoreItems(const std::wstring& folder, const std::vector<Trusted>& items)
{
    // Positions refer to the full list in both rounds, so the caller can match a failure to its
    // item.
    Nimbex::Utilities::Quarantine store(folder);
    std::vector<std::size_t> failed;
    const auto restoreRound = [&](bool callersOwn) {
        for (std::size_t at = 0; at < items.size(); ++at) {
            // Items go to the store one at a time because it answers with a single bool; a batch
            // would not show which item failed.
            if (items[at].callersOwn == callersOwn && !store.RestoreFilesOwnedBy({items[at].item}, items[at].owner)) {
                failed.push_back(at);
            }
        }
    };
    // This round must be first, since the rights it needs cannot be regained after BecomeCaller.
    restoreRound(false);
    const bool anyOfTheCaller =
        std::any_of(items.begin(), items.end(), [](const Trusted& trusted) { return trusted.callersOwn; });
    if (anyOfTheCaller) {
        // When this throws, the restores of the first round remain done, but their list of
        // failures is not returned.
        if (!FileFacts::BecomeCaller()) {
            throw Failure(ExitInternal, "cannot drop to the caller's rights to restore the caller's own items");
        }
        restoreRound(true);
    }
    // The rounds can report out of order: if items 2 (root's) and 0 (the caller's) fail, the list
    // is 2, 0 until it is sorted.
    std::sort(failed.begin(), failed.end());
    return failed;
}

std::string HelpText()
{
    // The exit codes at the end repeat the ExitCode values in words, so a change to that enum has
    // to be made here too.
    return "usage: Elevon.exe BASE64\n"
           "\n"
           "Restores quarantined items with the rights of this program. BASE64 is the\n"
           "Base64 text of a whole restore command (UTF-8 JSON) whose \"payload\"/\"items\"\n"
           "name the items. The quarantine folder comes only from corvisk.json beside\n"
           "this program; every item must be a \".qua\" file directly inside it. Items\n"
           "whose \".qua\" file belongs to the calling user are restored with that\n"
           "user's rights only. Restored items stay in the quarantine; the caller\n"
           "removes them.\n"
           "\n"
           "Elevon.exe --rewrite=BASE64 records the rescans of root's items for a host\n"
           "that is not root: BASE64 is the Base64 text of {\"items\": [{\"item\": NAME,\n"
           "\"clean\": true or false}, ...]}. Each item must be a regular file of root's\n"
           "directly inside the quarantine folder; its copy with the new flag keeps\n"
           "everything else, and root's owner, group and mode.\n"
           "\n"
           "Installed setuid (or setgid), it serves only root and the one account\n"
           "named by \"elevation\": {\"allowedUser\": NAME or UID} in corvisk.json; it\n"
           "refuses every other caller. Run without extra rights, it serves anyone\n"
           "with that user's own rights.\n"
           "\n"
           "Exit codes: 0 every item is back, 1 a restore failed, 2 wrong usage,\n"
           "3 malformed command, 4 no usable settings or quarantine folder,\n"
           "5 an item is not an item of the quarantine folder, 6 internal error,\n"
           "7 the caller is neither root nor the allowed user of a setuid program.\n";
}

} // namespace Elevon
