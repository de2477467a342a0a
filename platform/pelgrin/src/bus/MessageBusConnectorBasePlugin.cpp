/*
 * Keeps a table of named command handlers, routes them from the message bus, and runs each command
 * through Dispatch, whether it comes by a route or by a function from GetHandler or
 * GetHostHandler. Dispatch checks the password where one is asked for, calls the handler, and
 * sends an error reply if the command still has none. registrationsMutex guards the table only.
 * Entries are shared and stay unchanged once stored, so a handler runs without that lock. Events
 * take the separate SendEvent path.
 */
#include "Pelgrin/MessageBusConnectorBasePlugin.h"

#include <algorithm>
#include <stdexcept>

#include "Ostrel/Text.h"
#include "Pelgrin/UiPasswordProtection.h"

namespace Nimbex::Utilities {

// Shared by the table, the bus route and the functions handed out, so it lives until the last of
// them lets go. Dispatch gets it as const and locks only runMutex, which is why that member is
// mutable.
struct MessageBusConnectorBasePlugin::Registration {
    std::wstring name;
    std::vector<unsigned int> areas;
    CommandHandler handler;
    PasswordProtectionFactory factory;
    bool serialised = false;
    // Held around the handler when `serialised`.
    mutable std::mutex runMutex;
};

MessageBusConnectorBasePlugin::MessageBusConnectorBasePlugin(std::shared_ptr<IMessageBusCallbackConnector> connector,
                                                             const std::wstring& pluginId)
    : connector(std::move(connector)), pluginId(pluginId)
{
    // The parameter hides the field and has already been moved from, so the test must go through
    // this->. Later code uses the connector without a null check.
    if (!this->connector)
        throw std::invalid_argument("a plug-in needs a callback connector");
}

MessageBusConnectorBasePlugin::~MessageBusConnectorBasePlugin()
{
    // Take the routes off the bus first: RemoveCommandRoute waits for
    // dispatches still running on other threads.
    try {
        const auto bus = GetMessageBus();
        if (!bus)
            return;
        // Without holding our own lock: a handler still running may use it.
        for (const auto& name : CommandNames())
            bus->RemoveCommandRoute(name);
    } catch (...) {
        // A destructor reports nothing; the bus is going away with the host.
    }
}

IMessageBusConnectorBasePlugin::CommandHandler
MessageBusConnectorBasePlugin::GetHandler(const std::wstring& commandName) const
{
    // An unknown name gives an empty function, which the caller must test before calling.
    return Dispatcher(commandName, true);
}

IMessageBusConnectorBasePlugin::CommandHandler
MessageBusConnectorBasePlugin::GetHostHandler(const std::wstring& commandName) const
{
    // Skips only the password check: Dispatch still strips the password member, serialises where
    // asked, and sees to the reply.
    return Dispatcher(commandName, false);
}

IMessageBusConnectorBasePlugin::CommandHandler
MessageBusConnectorBasePlugin::Dispatcher(const std::wstring& commandName, bool checkPassword) const
{
    std::shared_lock lock(registrationsMutex);
    const auto it = registrations.find(commandName);
    if (it == registrations.end())
        return {};
    // The copied shared_ptr keeps this registration usable even after the name is registered
    // again. The plug-in itself is held by a plain pointer, so the function must not be called
    // after the plug-in is destroyed.
    return [this, registration = it->second, checkPassword](std::shared_ptr<IMessage> command) {
        Dispatch(*registration, std::move(command), checkPassword);
    };
}

std::shared_ptr<IMessageBusCallbackConnector> MessageBusConnectorBasePlugin::GetCallbackConnector() const
{
    return connector;
}

std::shared_ptr<IMessageBus> MessageBusConnectorBasePlugin::GetMessageBus() const
{
    // Asked for afresh on each call, never cached; callers must cope with null.
    const auto provider = connector->GetBusProvider();
    return provider ? provider->GetMessageBus() : nullptr;
}

const std::wstring& MessageBusConnectorBasePlugin::PluginId() const
{
    return pluginId;
}

std::future<EventReplyFuture> MessageBusConnectorBasePlugin::SendEvent(std::shared_ptr<IMessage> event)
{
    // A null event, rejected events or an absent bus leave the result at its default. The sending
    // is done before the function returns, so the future is already ready, and an exception from
    // the bus reaches the caller directly instead of through the future.
    EventReplyFuture result;
    if (event && !rejectEvents.load()) {
        if (const auto bus = GetMessageBus())
            result.delivered = bus->Send(std::move(event));
    }
    std::promise<EventReplyFuture> promise;
    promise.set_value(std::move(result));
    return promise.get_future();
}

std::future<EventReplyFuture> MessageBusConnectorBasePlugin::SendEvent(std::shared_ptr<IMessage> event,
                                                                       ReplyFunction onReply)
{
    auto future = SendEvent(std::move(event));
    // Events get no answers on this bus: the reply function learns that at
    // once, with an empty message, so nobody waits for one.
    if (onReply)
        onReply(nullptr);
    return future;
}

void MessageBusConnectorBasePlugin::RejectAllEvents()
{
    // Affects SendEvent alone: Dispatch sends its error replies straight to the bus, so commands
    // are still answered.
    rejectEvents.store(true);
}

std::vector<std::wstring> MessageBusConnectorBasePlugin::CommandNames() const
{
    std::shared_lock lock(registrationsMutex);
    std::vector<std::wstring> names;
    names.reserve(registrations.size());
    for (const auto& [name, registration] : registrations)
        names.push_back(name);
    return names;
}

std::vector<unsigned int> MessageBusConnectorBasePlugin::ProtectionAreas(const std::wstring& commandName) const
{
    std::shared_lock lock(registrationsMutex);
    const auto it = registrations.find(commandName);
    // An unknown command and an unprotected one both give an empty list.
    return it == registrations.end() ? std::vector<unsigned int>{} : it->second->areas;
}

void MessageBusConnectorBasePlugin::AddCommandHandler(const std::wstring& name, const std::vector<unsigned int>& areas,
                                                      CommandHandler handler, PasswordProtectionFactory factory,
                                                      bool serialised)
{
    if (!handler)
        throw std::invalid_argument("command " + Text::ToUtf8(name) + " needs a handler");
    // Dispatch calls the factory untested whenever areas is not empty, so a missing one is refused
    // at registration, before anything is stored.
    if (!areas.empty() && !factory)
        throw std::invalid_argument("protected command " + Text::ToUtf8(name) + " needs a protection factory");
    auto registration = std::make_shared<Registration>();
    registration->name = name;
    registration->areas = areas;
    registration->handler = std::move(handler);
    registration->factory = std::move(factory);
    registration->serialised = serialised;
    {
        // This block releases the lock before the bus is called, so a command arriving at once can
        // still use the table. Registering a name again replaces its entry; functions handed out
        // earlier keep the old one.
        std::unique_lock lock(registrationsMutex);
        registrations[name] = registration;
    }
    // With no bus at this point, the command can be reached only through GetHandler and
    // GetHostHandler.
    if (const auto bus = GetMessageBus()) {
        bus->AddCommandRoute(name, [this, registration](std::shared_ptr<IMessage> command) {
            Dispatch(*registration, std::move(command), true);
        });
    }
}

void MessageBusConnectorBasePlugin::AddCommandHandler(const std::wstring& name, CommandHandler handler, bool serialised)
{
    AddCommandHandler(name, {}, std::move(handler), nullptr, serialised);
}

// Lets no exception out: failures are logged and, where possible, answered with an error reply. A
// null command is dropped silently.
void MessageBusConnectorBasePlugin::Dispatch(const Registration& registration, std::shared_ptr<IMessage> command,
                                             bool checkPassword) const
{
    if (!command)
        return;
    // Declared ahead of the lambdas that refer to it but filled inside the try, so a failing
    // lookup is logged like any other error; sendError then finds null and does nothing.
    std::shared_ptr<IMessageBus> bus;
    const auto log = [this](int level, const std::wstring& text) {
        try {
            connector->Log(level, text);
        } catch (...) {
            // The log is best effort; the command's reply matters more.
        }
    };
    const auto sendError = [&](const wchar_t* text) {
        try {
            if (!bus)
                return;
            auto reply = bus->CreateReply(command, false);
            reply->SetValue(L"payload.errormsg", text);
            bus->Send(std::move(reply));
        } catch (...) {
            log(IMessageBusCallbackConnector::LevelError,
                L"Command " + registration.name + L": the error reply could not be sent");
        }
    };

    // Outlives the try block, so a serialised command keeps its lock while its failure is logged
    // and answered. The mutex is not recursive: a serialised handler must not dispatch its own
    // command again on the same thread.
    std::unique_lock runLock(registration.runMutex, std::defer_lock);
    std::wstring failure;
    try {
        bus = GetMessageBus();
        if (registration.serialised)
            runLock.lock();
        if (checkPassword && !registration.areas.empty()) {
            const auto protection = registration.factory();
            if (!protection)
                throw std::logic_error("the password protection factory gave no object");
            // One protected area is enough: with areas 3 and 7 and only 7 protected, the password
            // is required.
            const bool isProtected = std::any_of(registration.areas.begin(), registration.areas.end(),
                                                 [&](unsigned int area) { return protection->IsProtected(area); });
            if (isProtected) {
                // Read first, then removed from the message; the local copy is wiped before either
                // outcome is acted on. An empty password skips the verification and gets the
                // "required" text instead of the "wrong" one.
                std::wstring password = command->GetValue(L"password");
                command->RemoveMember(L"password");
                const bool given = !password.empty();
                const bool correct = given && protection->IsPasswordCorrect(password);
                UiPasswordProtection::WipeText(password);
                if (!correct) {
                    log(IMessageBusCallbackConnector::LevelError,
                        L"Command " + registration.name +
                            (given ? L" refused: wrong password" : L" refused: no password given"));
                    sendError(given ? PasswordWrongText : PasswordRequiredText);
                    return;
                }
            }
        }
        // No handler ever sees a password, protected command or not.
        command->RemoveMember(L"password");
        registration.handler(command);
        if (bus && !bus->HasReply(command)) {
            // Every command gets one reply, even from a handler that forgot it.
            log(IMessageBusCallbackConnector::LevelError, L"Command " + registration.name + L" ended without a reply");
            sendError(HandlerFailedText);
        }
        return;
    } catch (const std::exception& e) {
        // Converting the message can itself throw, for instance when memory is short.
        try {
            failure = Text::FromUtf8Lossy(e.what());
        } catch (...) {
            failure = L"unknown error";
        }
    } catch (...) {
        failure = L"unknown error";
    }
    // The exception text goes to the log only; the sender gets the fixed text. A handler may have
    // replied before it threw, hence the HasReply test. Building the log text happens outside
    // log's own try, so this outer one is needed.
    try {
        log(IMessageBusCallbackConnector::LevelError, L"Command " + registration.name + L" failed: " + failure);
        if (bus && !bus->HasReply(command))
            sendError(HandlerFailedText);
    } catch (...) {
        // Nothing leaves the dispatch.
    }
}

} // namespace Nimbex::Utilities
