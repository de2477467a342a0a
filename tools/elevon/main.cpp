#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Elevon.h"
#include "FileFacts.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Quarantine.h"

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
    const auto names = ParseRestoreCommand(argv[1]);
    const auto folder = TrustedQuarantineFolder(SettingsFileBesideProgram());
    Nimbex::Utilities::IQuarantine::ItemList items;
    for (const auto& name : names) {
        items.push_back(TrustedItem(folder, name));
    }
    Nimbex::Utilities::Quarantine store(folder);
    std::size_t failed = 0;
    std::wstring firstFailed;
    for (const auto& item : items) {
        if (!store.RestoreFiles({item})) {
            if (failed++ == 0) {
                firstFailed = item->GetFilePath();
            }
        }
    }
    if (failed != 0) {
        throw Failure(ExitRestoreFailed, "could not restore " + std::to_string(failed) + " of " +
                                             std::to_string(items.size()) + " items, the first " +
                                             Nimbex::Utilities::Text::ToUtf8(firstFailed));
    }
    return ExitRestored;
}

} // namespace

int main(int argc, char** argv)
{
    Elevon::FileFacts::ResetProcess();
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
