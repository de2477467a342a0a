#include "HostCommands.h"

#include "Ostrel/Text.h"
#include "Payload.h"
#include "Pelgrin/UiPasswordProtection.h"

namespace BusHost {

using namespace Nimbex::Utilities;

HostCommands::HostCommands(std::shared_ptr<IMessageBusCallbackConnector> connector, std::shared_ptr<Quarantine> storeIn,
                           DeleteItems deleteItemsIn)
    : MessageBusConnectorBasePlugin(std::move(connector), L"bus-host"), store(std::move(storeIn)),
      deleteItems(std::move(deleteItemsIn))
{
    const PasswordProtectionFactory protection = [] { return std::make_shared<UiPasswordProtection>(); };
    // The handlers hold this object by plain pointer: the base class owns
    // them and takes their routes off the bus before this object goes.
    AddCommandHandler(
        DetailsName, [this](Command command) { HandleDetails(command); }, false);
    AddCommandHandler(
        ReadName, {ReadArea}, [this](Command command) { HandleRead(command); }, protection, false);
    AddCommandHandler(
        PurgeName, {PurgeArea}, [this](Command command) { HandlePurge(command); }, protection, false);
    AddCommandHandler(
        ResolveName, [this](Command command) { HandleResolve(command); }, false);
    // It shows what purge would delete, which the list and the details show to anyone already.
    AddCommandHandler(
        PurgePlanName, [this](Command command) { HandlePurge(command, true); }, false);
    AddCommandHandler(
        DamagedName, [this](Command command) { HandleDamaged(command); }, false);
    // It shows what the list shows, which needs no password either.
    AddCommandHandler(
        SearchName, [this](Command command) { HandleSearch(command); }, false);
    AddCommandHandler(
        RemoveDamagedName, {PurgeArea}, [this](Command command) { HandleRemoveDamaged(command); }, protection, false);
    // The check only reads, but it belongs with the restore it prepares.
    AddCommandHandler(
        RestoreCheckName, {ReadArea}, [this](Command command) { HandleRestoreCheck(command); }, protection, false);
}

std::optional<std::vector<std::string>> HostCommands::ItemIds(const Command& command)
{
    constexpr std::size_t MostIds = 1000;
    try {
        return Payload::Strings(Payload::Of(*command), "items", MostIds);
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return std::nullopt;
    }
}

void HostCommands::Reply(const Command& command, bool success, const Json& payload)
{
    const auto bus = GetMessageBus();
    auto reply = bus->CreateReply(command, success);
    reply->SetPayload(Text::FromUtf8(payload.dump()));
    bus->Send(reply);
}

void HostCommands::Fail(const Command& command, const std::string& text, Json extra, const std::string& reason)
{
    Log(3, command->GetName() + L" (id " + command->GetId() + L") failed: " + Text::FromUtf8Lossy(text) +
               (reason.empty() ? L"" : L" (" + Text::FromUtf8Lossy(reason) + L")"));
    Json payload = Json::object();
    payload["errormsg"] = text;
    for (auto& [key, value] : extra.items()) {
        payload[key] = std::move(value);
    }
    Reply(command, false, payload);
}

void HostCommands::Log(int level, const std::wstring& text) const
{
    GetCallbackConnector()->Log(level, text);
}

} // namespace BusHost
