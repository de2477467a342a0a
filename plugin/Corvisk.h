#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "IDirectoryObserver.h"
#include "IMessage.h"
#include "IMessageBusCallbackConnector.h"
#include "IMessageBusConnectorBasePlugin.h"
#include "IProductDirectories.h"
#include "IQuarantine.h"
#include "IUiPasswordProtection.h"
#include "Ostrel/DirectoryObserver.h"
#include "Ostrel/Tools.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/QuarantineItem.h"
#include "watch/QuarantineObserver.h"

namespace CorviskCommands {
struct ListPage;
class ListPages;
} // namespace CorviskCommands

// Constants of the library, made when it is loaded and shared by every
// plug-in object.
namespace CorviskLibrary {
// "QuarantinePlugin": the identifier given to the base class.
extern const std::wstring PluginIdentifier;
// Put under "payload.exceptionid" by the error replies of the two delete commands.
extern const std::wstring DeleteFailureExceptionId;
// ".qua": the extension of a quarantine file.
extern const std::wstring QuarantineFileExtension;
} // namespace CorviskLibrary

// The quarantine plug-in: answers the six "quarantine." commands and, between
// Start and Stop, watches the quarantine folder. Handlers run on any host
// thread, several at once; they take no lock. Each handler sends exactly one
// reply in every run that ends normally; errors outside the std::runtime_error
// family leave the handler to the base class's dispatch.
class Corvisk : public Nimbex::Utilities::MessageBusConnectorBasePlugin {
public:
    using PasswordProtectionFactory = std::function<std::shared_ptr<Nimbex::Utilities::IUiPasswordProtection>()>;
    using Command = std::shared_ptr<IMessage>;
    using ListTree = boost::property_tree::wptree;

    // Uses the default password-protection factory (MakePasswordProtection).
    explicit Corvisk(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> connector);
    // Looks up IQuarantine, then IProductDirectories (std::logic_error from the
    // service container leaves the constructor), makes the DirectoryObserver,
    // asks once whether the process user has administrator rights (false when
    // that cannot be told) and registers the six commands.
    Corvisk(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> connector,
            PasswordProtectionFactory passwordProtectionFactory);
    // Unregisters the current observer and stops watching, then releases the
    // members in reverse order.
    ~Corvisk() override;
    Corvisk(const Corvisk&) = delete;
    Corvisk& operator=(const Corvisk&) = delete;

    // Creates the quarantine folder if missing, registers a new
    // QuarantineObserver (the first time, or after Stop) and starts
    // watching. False when the watcher did not start; a Start while watching
    // is refused that way and keeps the current observer and its timer. Throws
    // std::runtime_error("Quarantine directory creating error") when the
    // folder is missing and cannot be created. Not concurrently with Stop.
    bool Start() override;
    // Unregisters the current observer and stops watching. Always true.
    bool Stop() override;

    // The default password-protection factory: a new UiPasswordProtection per call.
    static std::shared_ptr<Nimbex::Utilities::IUiPasswordProtection> MakePasswordProtection();

    // "quarantine.getfilecount": replies "payload.filecount".
    void HandleGetFileCount(Command command);
    // "quarantine.getfiles": replies one page of the list for the 1-based
    // "payload.start" to "payload.end" and stores their span. A value that is
    // not a number leaves with boost::bad_lexical_cast and no reply.
    void HandleGetFiles(Command command);
    // "quarantine.delete": deletes "payload"/"items", replies, then sends the list event.
    void HandleDelete(Command command);
    // "quarantine.deleteall": deletes all but "payload"/"deselected", replies,
    // then sends the list event.
    void HandleDeleteAll(Command command);
    // "quarantine.rescan": rescans "payload"/"items", replies; the list event after success.
    void HandleRescan(Command command);
    // "quarantine.restore": restores "payload"/"items" directly or through the
    // elevation program, replies, and sends the list event.
    void HandleRestore(Command command);

    // The list entries of the store's items at 0-based positions first to
    // last; writes one level-0 line. Throws what the store throws.
    std::shared_ptr<ListTree> BuildQuarantineListPayload(std::uint32_t first, std::uint32_t last);
    // Sends "service.quarantine" with positions 0 to the page span. Throws
    // what the bus or the store throws.
    void SendQuarantineListEvent();

    // The names under "payload"/"items" of the command's JSON, in order.
    // Throws std::runtime_error family (Boost parse and path errors).
    static std::vector<std::wstring> ReadSelectedItems(Command command);
    // Fills keep with the names under "payload"/"deselected"; leaves it as it
    // is when "payload" has no members. Throws as ReadSelectedItems.
    static void ReadDeselectedItems(Command command, std::vector<std::wstring>& keep);

    // The direct restore: RestoreFiles, then DeleteFiles; sends the reply
    // (success or error) and, after success, the list event.
    void RestoreItemsDirectly(Command command);
    // The longest argument the elevation program can be given, in characters
    // and without the closing NUL (its Base64 text is one byte a character):
    // the platform's limit on one argument of a started program.
    static constexpr std::size_t MaxElevationArgument = Nimbex::Utilities::Tools::MaxArgumentLength;

    // Runs the checked elevation program with the encoded command; true when
    // it ran and exited with 0. A command whose encoding is longer than
    // MaxElevationArgument is split: the program runs once per batch of its
    // items (the same command with only that batch under "payload"/"items"),
    // in order, and true only when every run exited with 0; the first failed
    // run ends the restore. False without a run when a batch of one item is
    // still too long. std::logic_error when IProductDirectories cannot be
    // had; the std::runtime_error family when a command too long for one run
    // has no readable "payload"/"items".
    bool RunElevationProgram(Command command);
    // Base64 of the command's JSON text; empty when the text is empty or
    // cannot be encoded.
    std::wstring EncodeCommandBase64(Command command);

    // Read-only views for the host and tests.
    std::uint32_t PageSpan() const { return pageSpan.load(); }
    bool HasAdminRights() const { return hasAdminRights; }
    const std::shared_ptr<QuarantineObserver>& CurrentQuarantineObserver() const { return quarantineObserver; }
    const std::shared_ptr<Nimbex::Utilities::DirectoryObserver>& GetDirectoryObserver() const
    {
        return directoryObserver;
    }

private:
    void Log(int level, const std::wstring& text) const;
    // BuildQuarantineListPayload's list, in room kept from earlier pages
    // (given back when the last pointer goes), with room for its text.
    std::shared_ptr<CorviskCommands::ListPage> BuildListPage(std::uint32_t first, std::uint32_t last);
    // The success reply of an action command: no values of its own.
    void SendSuccessReply(const Command& command);
    // The error path of an action command: the text logged at level 4, then an
    // error reply with the exception id (when given) and the text.
    void SendErrorReply(const Command& command, const wchar_t* text, const wchar_t* exceptionId = nullptr);
    void RestoreItemsDirectly(const Command& command, bool& replied);
    static std::vector<std::shared_ptr<Nimbex::Utilities::QuarantineItem>>
    LookUpItems(const std::vector<std::wstring>& names);

    std::atomic<std::uint32_t> pageSpan;
    bool hasAdminRights;
    std::shared_ptr<Nimbex::Utilities::IQuarantine> quarantine;
    std::shared_ptr<QuarantineObserver> quarantineObserver;
    // quarantineObserver is registered with directoryObserver: from Start to Stop.
    bool observerRegistered = false;
    std::shared_ptr<Nimbex::Utilities::IProductDirectories> productDirectories;
    std::shared_ptr<Nimbex::Utilities::DirectoryObserver> directoryObserver;
    // The room of finished list pages, for the next ones.
    std::shared_ptr<CorviskCommands::ListPages> listPages;
};

// The library's one exported function: a new, independent plug-in object.
// Whatever the construction throws leaves it.
CORVISK_EXPORT std::shared_ptr<Nimbex::Utilities::IMessageBusConnectorBasePlugin>
GetMBPlugin(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> connector);
