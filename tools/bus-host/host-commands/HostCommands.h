#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/Quarantine.h"
#include "Purge.h"

namespace BusHost {

// The host's own commands ("host.quarantine.*"), served beside the plug-in's
// over the same store object. They are registered through the plug-in base
// class, so the password areas apply and the "password" member is gone
// before a handler runs. Each command gets exactly one reply; a failure
// carries "payload.errormsg". Payloads use proper JSON types.
class HostCommands : public Nimbex::Utilities::MessageBusConnectorBasePlugin {
public:
    using Json = nlohmann::ordered_json;
    using Command = std::shared_ptr<IMessage>;

    static constexpr const wchar_t* DetailsName = L"host.quarantine.details";
    static constexpr const wchar_t* ReadName = L"host.quarantine.read";
    static constexpr const wchar_t* PurgeName = L"host.quarantine.purge";
    // A dry run of the purge, which changes nothing and so needs no password.
    static constexpr const wchar_t* PurgePlanName = L"host.quarantine.purgeplan";
    static constexpr const wchar_t* ResolveName = L"host.quarantine.resolve";
    // The ".qua" files of the folder that are not items, with the reason;
    // removing them is a deletion (the purge's area).
    static constexpr const wchar_t* DamagedName = L"host.quarantine.damaged";
    static constexpr const wchar_t* RemoveDamagedName = L"host.quarantine.removedamaged";
    // Per item, whether a restore to its original path would succeed and why not.
    static constexpr const wchar_t* RestoreCheckName = L"host.quarantine.restorecheck";
    // A filtered, sorted page of the list, from the store's memory.
    static constexpr const wchar_t* SearchName = L"host.quarantine.search";
    static constexpr unsigned int ReadArea = 64;
    static constexpr unsigned int PurgeArea = 128;

    // The purge deletes through deleteItems (the plug-in's delete, which
    // sends the list event).
    HostCommands(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> connector,
                 std::shared_ptr<Nimbex::Utilities::Quarantine> store, DeleteItems deleteItems);

    // Nothing to start or stop: the commands are served from construction
    // until destruction.
    bool Start() override { return true; }
    bool Stop() override { return true; }

private:
    void HandleDetails(const Command& command);
    void HandleRead(const Command& command);
    // planOnly: the purge plan's dry run, whatever the payload's "dryRun" says.
    void HandlePurge(const Command& command, bool planOnly = false);
    void HandleResolve(const Command& command);
    void HandleDamaged(const Command& command);
    void HandleRemoveDamaged(const Command& command);
    void HandleRestoreCheck(const Command& command);
    void HandleSearch(const Command& command);
    // Up to most of the folder's ".qua" files that are not items: {"file", "reason"}.
    Json DamagedFiles(std::size_t most) const;

    // The ids of the payload's "items", 1 to 1000 of them; nothing, the
    // failure replied already, when the payload has no such member.
    std::optional<std::vector<std::string>> ItemIds(const Command& command);

    // Sends the one reply of the command.
    void Reply(const Command& command, bool success, const Json& payload);
    // Sends a failure reply with the text as "errormsg" beside the members
    // of extra, and logs the command's name, the text and the reason behind
    // it (never shown to the client) once at level 3.
    void Fail(const Command& command, const std::string& text, Json extra = Json::object(),
              const std::string& reason = {});
    void Log(int level, const std::wstring& text) const;

    std::shared_ptr<Nimbex::Utilities::Quarantine> store;
    DeleteItems deleteItems;
};

} // namespace BusHost
