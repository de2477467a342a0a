/*
 * Sets up and tears down the quarantine plug-in and sends the plain success and error replies. The
 * constructor fetches the services and ties six bus commands to handler methods; the destructor
 * stops the folder watcher before it releases what the watcher may call. GetMBPlugin is the host's
 * way in and builds the plug-in with the default password-protection factory.
 */
#include "plugin/Corvisk.h"

#include <exception>
#include <utility>

#include "Ostrel/AuthUser.h"
#include "Pelgrin/UiPasswordProtection.h"
#include "commands/ListPages.h"
#include "plugin/Resolve.h"

using Nimbex::Utilities::AuthUser;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::DirectoryObserver;
using Nimbex::Utilities::IMessageBusCallbackConnector;
using Nimbex::Utilities::IMessageBusConnectorBasePlugin;
using Nimbex::Utilities::IProductDirectories;
using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::IUiPasswordProtection;
using Nimbex::Utilities::UiPasswordProtection;

// On the original platform the library's load entry point also switched off
// per-thread attach notifications; on Linux loading has nothing to do beyond
// creating these constants, which live until the library is unloaded.
namespace CorviskLibrary {
const std::wstring PluginIdentifier = L"QuarantinePlugin";
const std::wstring DeleteFailureExceptionId = L"statusArea.quarantine.cannotDeleteQuarantineItemException";
const std::wstring QuarantineFileExtension = L".qua";
} // namespace CorviskLibrary

// Each object copies the current ProtectionSettings when it is made, so a factory call after
// SetCurrent works with the new hash and areas, while one shared object would keep the old ones.
std::shared_ptr<IUiPasswordProtection> Corvisk::MakePasswordProtection()
{
    return std::make_shared<UiPasswordProtection>();
}

Corvisk::Corvisk(std::shared_ptr<IMessageBusCallbackConnector> connector)
    : Corvisk(std::move(connector), PasswordProtectionFactory(&Corvisk::MakePasswordProtection))
{
}

Corvisk::Corvisk(std::shared_ptr<IMessageBusCallbackConnector> connector,
                 PasswordProtectionFactory passwordProtectionFactory)
    : MessageBusConnectorBasePlugin(connector, CorviskLibrary::PluginIdentifier), pageSpan(0), hasAdminRights(false),
      quarantine(DiContainer::Resolve<IQuarantine>()), quarantineObserver(),
      productDirectories(DiContainer::Resolve<IProductDirectories>()),
      directoryObserver(std::make_shared<DirectoryObserver>()),
      listPages(std::make_shared<CorviskCommands::ListPages>())
{
    // Until a "quarantine.getfiles" request stores its own span, the list event covers positions 0
    // to 500.
    pageSpan.store(500);
    hasAdminRights = false;
    try {
        // When this throws, the assignment never happens and the false set above stands.
        hasAdminRights = AuthUser::UserFromCurrentProcess()->HasAdminRights();
    } catch (const std::exception&) {
        // Not knowing the user only means no administrator rights.
    }

    // The handlers hold the plug-in by plain pointer: the base class owns
    // them and they never outlive the plug-in.
    AddCommandHandler(
        std::wstring(L"quarantine.getfilecount"),
        [this](std::shared_ptr<IMessage> command) { HandleGetFileCount(std::move(command)); }, false);
    AddCommandHandler(
        std::wstring(L"quarantine.getfiles"),
        [this](std::shared_ptr<IMessage> command) { HandleGetFiles(std::move(command)); }, false);
    // The four commands that act on items hand the base class a number and the factory along with
    // the handler; the two that only read hand over neither. Both deletes share 128, while rescan
    // and restore have their own numbers.
    AddCommandHandler(
        std::wstring(L"quarantine.delete"), std::vector<unsigned int>{128},
        [this](std::shared_ptr<IMessage> command) { HandleDelete(std::move(command)); }, passwordProtectionFactory,
        false);
    AddCommandHandler(
        std::wstring(L"quarantine.deleteall"), std::vector<unsigned int>{128},
        [this](std::shared_ptr<IMessage> command) { HandleDeleteAll(std::move(command)); }, passwordProtectionFactory,
        false);
    AddCommandHandler(
        std::wstring(L"quarantine.rescan"), std::vector<unsigned int>{256},
        [this](std::shared_ptr<IMessage> command) { HandleRescan(std::move(command)); }, passwordProtectionFactory,
        false);
    AddCommandHandler(
        std::wstring(L"quarantine.restore"), std::vector<unsigned int>{64},
        [this](std::shared_ptr<IMessage> command) { HandleRestore(std::move(command)); }, passwordProtectionFactory,
        false);
}

Corvisk::~Corvisk()
{
    if (directoryObserver) {
        // The observer is named by plain pointer, so it must be taken off the list while
        // quarantineObserver still keeps it alive.
        directoryObserver->RemoveObserver(quarantineObserver.get());
        directoryObserver->StopWatching();
    }
    // The watcher goes before the observer it might still call.
    directoryObserver.reset();
    productDirectories.reset();
    quarantineObserver.reset();
    quarantine.reset();
}

void Corvisk::Log(int level, const std::wstring& text) const
{
    GetCallbackConnector()->Log(level, text);
}

void Corvisk::SendSuccessReply(const Command& command)
{
    auto reply = GetMessageBus()->CreateReply(command, true);
    GetMessageBus()->Send(reply);
}

// The text is logged before the bus is used, so the fault is on record even if sending throws. It
// must not be null; a null exceptionId leaves "payload.exceptionid" out of the reply.
void Corvisk::SendErrorReply(const Command& command, const wchar_t* text, const wchar_t* exceptionId)
{
    Log(IMessageBusCallbackConnector::LevelError, text);
    auto reply = GetMessageBus()->CreateReply(command, false);
    if (exceptionId != nullptr) {
        reply->SetValue(L"payload.exceptionid", exceptionId);
    }
    reply->SetValue(L"payload.errormsg", text);
    GetMessageBus()->Send(reply);
}

std::shared_ptr<IMessageBusConnectorBasePlugin> GetMBPlugin(std::shared_ptr<IMessageBusCallbackConnector> connector)
{
    // Each call makes a separate plug-in, owned by the caller through the returned pointer.
    return std::make_shared<Corvisk>(std::move(connector));
}
