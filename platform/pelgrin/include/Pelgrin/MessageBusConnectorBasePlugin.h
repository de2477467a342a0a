#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "IMessageBusConnectorBasePlugin.h"
#include "IUiPasswordProtection.h"

namespace Nimbex::Utilities {

// The base class of every bus plug-in: owns the callback connector and the
// table of registered commands, and dispatches commands to their handlers.
//
// Dispatch (the callable that GetHandler gives): for a command registered
// with protection areas it makes a protection object with the registered
// factory; when any of the areas is protected the command must carry the
// correct top-level "password" member, else it gets an error reply and the
// handler is not called. The member is removed before the handler sees it.
// Whatever leaves the handler is caught and logged at level 4; a command that
// has no reply yet then gets an error reply with a fixed text, and so does one
// whose handler returned without a reply (also logged at level 4): every
// dispatched command gets exactly one reply. Commands may be dispatched from
// several threads at once.
class MessageBusConnectorBasePlugin : public IMessageBusConnectorBasePlugin {
public:
    using PasswordProtectionFactory = std::function<std::shared_ptr<IUiPasswordProtection>()>;

    // Texts of the dispatch's own error replies ("payload.errormsg").
    static constexpr const wchar_t* HandlerFailedText = L"The command could not be completed";
    static constexpr const wchar_t* PasswordRequiredText = L"This command requires a password";
    static constexpr const wchar_t* PasswordWrongText = L"The password is not correct";

    MessageBusConnectorBasePlugin(std::shared_ptr<IMessageBusCallbackConnector> connector,
                                  const std::wstring& pluginId);
    MessageBusConnectorBasePlugin(const MessageBusConnectorBasePlugin&) = delete;
    MessageBusConnectorBasePlugin& operator=(const MessageBusConnectorBasePlugin&) = delete;

    CommandHandler GetHandler(const std::wstring& commandName) const override;
    // The host's own dispatch of a registered command (empty when unknown):
    // as GetHandler's, but no password is asked for. Only for commands that
    // the host runs on its own behalf or for a caller whose password it
    // checked itself; a client's command always goes through GetHandler.
    CommandHandler GetHostHandler(const std::wstring& commandName) const;
    std::shared_ptr<IMessageBusCallbackConnector> GetCallbackConnector() const override;
    std::shared_ptr<IMessageBus> GetMessageBus() const override;
    const std::wstring& PluginId() const override;
    std::future<EventReplyFuture> SendEvent(std::shared_ptr<IMessage> event) override;
    std::future<EventReplyFuture> SendEvent(std::shared_ptr<IMessage> event, ReplyFunction onReply) override;
    void RejectAllEvents() override;
    ~MessageBusConnectorBasePlugin() override;

    // The names of the registered commands, sorted.
    std::vector<std::wstring> CommandNames() const;
    // The protection areas registered for a command (empty when none or unknown).
    std::vector<unsigned int> ProtectionAreas(const std::wstring& commandName) const;

protected:
    // Registers a protected command. The final flag, when true, makes the
    // dispatch run commands of that name one at a time.
    virtual void AddCommandHandler(const std::wstring& name, const std::vector<unsigned int>& areas,
                                   CommandHandler handler, PasswordProtectionFactory factory, bool serialised);
    // Registers an unprotected command.
    virtual void AddCommandHandler(const std::wstring& name, CommandHandler handler, bool serialised);

private:
    struct Registration;
    CommandHandler Dispatcher(const std::wstring& commandName, bool checkPassword) const;
    void Dispatch(const Registration& registration, std::shared_ptr<IMessage> command, bool checkPassword) const;

    std::shared_ptr<IMessageBusCallbackConnector> connector;
    std::wstring pluginId;
    std::atomic<bool> rejectEvents{false};
    mutable std::shared_mutex registrationsMutex;
    std::map<std::wstring, std::shared_ptr<Registration>> registrations;
};

} // namespace Nimbex::Utilities
