/*
 * Takes one command-line argument, a restore command or a rewrite command, and carries it out on
 * items in the quarantine folder. Help aside, the settings are loaded and the caller is checked
 * before the argument is parsed, and the folder is looked up after parsing. Failures travel as
 * exceptions to main, which turns them into a line on stderr and an exit code.
 */
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Elevon.h"
#include "FileFacts.h"
#include "Ostrel/Text.h"

namespace {

int Restore(int argc, char** argv)
{
    using namespace Elevon;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << HelpText();
        return ExitRestored;
    }
    if (argc != 2) {
        throw Failure(ExitUsage, "needs exactly one argument, the Base64 restore command (see --help)");
    }
    const auto settingsFile = SettingsFileBesideProgram();
    const auto settings = TrustedSettings(settingsFile);
    // Before anything of the argument is read: a refused caller gets no further.
    CheckCaller(settings, settingsFile);
    if (const std::string_view argument = argv[1]; argument.starts_with(RewriteOption)) {
        const auto changes = ParseRewriteCommand(argument.substr(RewriteOption.size()));
        if (!RewriteRootItems(TrustedQuarantineFolder(settings), changes)) {
            throw Failure(ExitRestoreFailed, "could not record every change of " + std::to_string(changes.size()) +
                                                 " items (each must be a regular file of root's with one name)");
        }
        return ExitRestored;
    }
    const auto names = ParseRestoreCommand(argv[1]);
    const auto folder = TrustedQuarantineFolder(settings);
    std::vector<Trusted> items;
    // Every name is looked up before the first item is restored, so an exception for the last name
    // still means that RestoreItems was not called.
    for (const auto& name : names) {
        items.push_back(TrustedItem(folder, name));
    }
    const auto failed = RestoreItems(folder, items);
    // failed holds indexes into items: with {2, 5} out of 8, the message says 2 of 8 and names the
    // file of items[2].
    if (!failed.empty()) {
        throw Failure(ExitRestoreFailed,
                      "could not restore " + std::to_string(failed.size()) + " of " + std::to_string(items.size()) +
                          " items, the first " +
                          Nimbex::Utilities::Text::ToUtf8(items[failed.front()].item->GetFilePath()));
    }
    return ExitRestored;
}

} // namespace

int main(int argc, char** argv)
{
    Elevon::FileFacts::ResetProcess();
    // A Failure brings its own exit code; other standard exceptions share ExitInternal.
    try {
        return Restore(argc, argv);
    } catch (const Elevon::Failure& failure) {
        std::cerr << "Elevon.exe: " << failure.what() << '\n';
        return failure.code;
    } catch (const std::exception& error) {
        std::cerr << "Elevon.exe: " << error.what() << '\n';
        return Elevon::ExitInternal;
    }
}
