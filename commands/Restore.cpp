/*
 * Restores quarantined items, either in this process or, without admin rights, through a separate
 * elevation program that gets the command as Base64 text. The `replied` flag is shared between the
 * handler and the direct path, so that an exception after the reply is passed on and not answered
 * again. On the elevated path the items leave the store only after every program run has ended
 * with 0.
 */
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "Ostrel/Base64.h"
#include "Ostrel/OSInfo.h"
#include "Ostrel/Path.h"
#include "Ostrel/Tools.h"
#include "Pelgrin/Loader.h"
#include "Pelgrin/Quarantine.h"
#include "commands/Conventions.h"
#include "commands/ElevationBatches.h"
#include "plugin/Corvisk.h"
#include "plugin/Resolve.h"

using namespace CorviskCommands;
using Nimbex::Utilities::Base64;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IProductDirectories;
using Nimbex::Utilities::Loader;
using Nimbex::Utilities::OSInfo;
using Nimbex::Utilities::Path;
using Nimbex::Utilities::Quarantine;
using Nimbex::Utilities::Tools;

namespace {

constexpr const wchar_t* ElevationProgram = L"Elevon.exe";
// What Tools::RunWait gives when the program could not be started at all.
constexpr std::uint32_t CannotStart = 127;

// Lets encoding errors through, unlike EncodeCommandBase64; EncodeItemBatches turns them into an
// empty result.
std::wstring EncodeBase64(const std::wstring& json)
{
    return Base64::Encode(json);
}

} // namespace

void Corvisk::HandleRestore(Command command)
{
    bool replied = false;
    try {
        // Windows before Vista has no elevation prompt, so there the restore runs directly
        // whatever the rights.
        const bool direct = hasAdminRights || !OSInfo::IsAtLeastWindowsVista();
        if (direct) {
            RestoreItemsDirectly(command, replied);
        } else {
            if (!RunElevationProgram(command)) {
                throw std::runtime_error("Cannot get admin rights for the restore command");
            }
            const std::vector<std::wstring> names = ReadSelectedItems(command);
            if (!quarantine->DeleteFiles(names)) {
                throw std::runtime_error("Cannot resotre on of the quarantine items");
            }
            auto reply = GetMessageBus()->CreateReply(command, true);
            GetMessageBus()->Send(reply);
            replied = true;
        }
        // On the direct path this also follows an error reply, since that path handles its own
        // failure and returns normally.
        SendQuarantineListEvent();
    } catch (const std::runtime_error&) {
        // The command has its reply: a failed list event must not add a second one.
        if (replied) {
            throw;
        }
        SendErrorReply(command, RestoreError);
    }
}

void Corvisk::RestoreItemsDirectly(Command command)
{
    bool replied = false;
    RestoreItemsDirectly(command, replied);
}

// replied turns true once the command's reply (success or error) went out.
void Corvisk::RestoreItemsDirectly(const Command& command, bool& replied)
{
    try {
        std::vector<std::wstring> names;
        std::vector<std::shared_ptr<Nimbex::Utilities::QuarantineItem>> items;
        // All items are looked up before the first is restored, so a lookup that throws
        // std::runtime_error leads to the error reply with nothing restored.
        for (const auto& name : ReadSelectedItems(command)) {
            items.push_back(Quarantine::GetQuarantineFileInfo(name));
            names.push_back(name);
        }
        if (!quarantine->RestoreFiles(items)) {
            throw std::runtime_error("Cannot resotre on of the quarantine items");
        }
        // Deleting comes after the restore has succeeded, so a failed restore does not cost the
        // quarantined copies.
        quarantine->DeleteFiles(names);
        SendSuccessReply(command);
        replied = true;
        SendQuarantineListEvent();
    } catch (const std::runtime_error&) {
        // Passes on to HandleRestore, which sees the same flag set and throws again.
        if (replied) {
            throw;
        }
        SendErrorReply(command, RestoreError);
        replied = true;
    }
}

bool Corvisk::RunElevationProgram(Command command)
{
    const std::wstring argument = EncodeCommandBase64(command);
    const std::wstring program =
        Path::Combine(DiContainer::Resolve<IProductDirectories>()->GetProgramDirectory(), ElevationProgram);
    if (!Loader().CheckFile(program)) {
        return false;
    }
    std::vector<std::wstring> arguments;
    // The usual case is one argument with the whole command. Only a longer one is read again and
    // split, and no program has run yet when even a single item proves too long.
    if (argument.size() <= MaxElevationArgument) {
        arguments.push_back(argument);
    } else {
        arguments = EncodeItemBatches(ReadCommandJson(*command), EncodeBase64, MaxElevationArgument);
        if (arguments.empty()) {
            Log(4, L"The restore command is too long for the elevation program, even one item at a time");
            return false;
        }
    }
    // The runs go one after another, and the first exit code other than 0 ends the loop.
    // HandleRestore then replies with an error and deletes none of the names.
    for (const auto& each : arguments) {
        const std::uint32_t exitCode = Tools::RunWait(program, each + L'\0');
        // Only adds a log line; 127 is not 0, so the next check returns false for it.
        if (exitCode == CannotStart) {
            Log(4, L"Cannot start the elevation program " + program);
        }
        if (exitCode != 0) {
            return false;
        }
    }
    return true;
}

std::wstring Corvisk::EncodeCommandBase64(Command command)
{
    const std::wstring json = command->GetJson();
    // No JSON text and a failed encoding both give empty text, so the caller cannot tell them
    // apart.
    if (json.empty()) {
        return std::wstring();
    }
    try {
        return Base64::Encode(json);
    } catch (const std::exception&) {
        return std::wstring();
    }
}
