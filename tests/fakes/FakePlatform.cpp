/*
 * Answers the plug-in's companion-library calls from one mutex-guarded State, so a test can script
 * results beforehand and read back what was called. The functions in namespace FakePlatform are
 * the test's side: they set answers and return copies of the records. The definitions in
 * Nimbex::Utilities are the side the plug-in calls, and they work on the same State. Plug-in
 * objects enter State in their constructor and leave it in their destructor, with their command
 * registrations kept under the object's address. The mutex is not recursive, so code that holds it
 * must not call another function that locks it.
 */
#include "fakes/FakePlatform.h"

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Ostrel/AuthUser.h"
#include "Ostrel/Base64.h"
#include "Ostrel/OSInfo.h"
#include "Ostrel/Tools.h"
#include "Pelgrin/Loader.h"
#include "Pelgrin/Quarantine.h"

using namespace Nimbex::Utilities;

namespace FakePlatform {
namespace {

struct BaseState {
    std::shared_ptr<IMessageBusCallbackConnector> connector;
    std::wstring pluginId;
    std::vector<Registration> registrations;
};

struct State {
    std::mutex mutex;
    // The address serves only as an identity and is not dereferenced. An entry has to go when its
    // object dies, since a later object may get the same address.
    std::map<const MessageBusConnectorBasePlugin*, BaseState> plugins;
    // Three cases: true and false are what HasAdminRights will answer, and an empty optional makes
    // UserFromCurrentProcess throw.
    std::optional<bool> admin = false;
    bool atLeastVista = true;
    int atLeastVistaCalls = 0;
    bool checkFile = true;
    std::vector<std::wstring> checkFileCalls;
    std::uint32_t exitCode = 0;
    std::deque<std::uint32_t> nextExitCodes;
    std::vector<std::pair<std::wstring, std::wstring>> runWaitCalls;
    bool base64Fails = false;
    std::map<std::wstring, std::shared_ptr<QuarantineItem>> items;
    std::vector<std::wstring> lookedUp;
};

// The function-local static is built on first use, so the doubles also work when called while
// other static objects are being initialised.
State& TheState()
{
    static State state;
    return state;
}

// Keeps the flag it was built with, so a later SetUserAdminRights affects only users fetched after
// it.
class FakeUser : public IUser {
public:
    explicit FakeUser(bool admin) : admin(admin) {}
    bool HasAdminRights() const override { return admin; }
    std::wstring GetName() const override { return L"tester"; }
    unsigned int GetId() const override { return 1000; }

private:
    bool admin;
};

} // namespace

// Leaves the plugins map alone: a plug-in object that lives across a Reset keeps its registrations
// until its destructor runs. A scripted answer added to State needs its default restored here too,
// or it would carry over into the next test.
void Reset()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.admin = false;
    state.atLeastVista = true;
    state.atLeastVistaCalls = 0;
    state.checkFile = true;
    state.checkFileCalls.clear();
    state.exitCode = 0;
    state.nextExitCodes.clear();
    state.runWaitCalls.clear();
    state.base64Fails = false;
    state.items.clear();
    state.lookedUp.clear();
}

// A plug-in that is not alive gives an empty list. The lookup uses find, so asking about it
// creates no entry.
std::vector<Registration> Registrations(const MessageBusConnectorBasePlugin* plugin)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    auto found = state.plugins.find(plugin);
    return found == state.plugins.end() ? std::vector<Registration>{} : found->second.registrations;
}

void SetUserAdminRights(std::optional<bool> admin)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.admin = admin;
}

void SetAtLeastVista(bool atLeastVista)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.atLeastVista = atLeastVista;
}

int AtLeastVistaCalls()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    return state.atLeastVistaCalls;
}

void SetCheckFileResult(bool ok)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.checkFile = ok;
}

std::vector<std::wstring> CheckFileCalls()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    return state.checkFileCalls;
}

void SetRunWaitExitCode(std::uint32_t code)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.exitCode = code;
}

void SetRunWaitExitCodes(std::vector<std::uint32_t> codes)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.nextExitCodes.assign(codes.begin(), codes.end());
}

std::vector<std::pair<std::wstring, std::wstring>> RunWaitCalls()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    return state.runWaitCalls;
}

void SetBase64Fails(bool fails)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.base64Fails = fails;
}

// Returns the same object that later lookups give, so changes made through the pointer show up
// there. Adding a name twice keeps the newer item.
std::shared_ptr<QuarantineItem> AddItem(const std::wstring& name)
{
    QuarantineItem::Fields fields;
    fields.filePath = name;
    auto item = std::make_shared<QuarantineItem>(fields);
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.items[name] = item;
    return item;
}

std::vector<std::wstring> LookedUpItems()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    return state.lookedUp;
}

} // namespace FakePlatform

// ---- The link seams ------------------------------------------------------

using FakePlatform::TheState;

namespace Nimbex::Utilities {

MessageBusConnectorBasePlugin::MessageBusConnectorBasePlugin(std::shared_ptr<IMessageBusCallbackConnector> connector,
                                                             const std::wstring& pluginId)
    : connector(connector), pluginId(pluginId)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.plugins[this] = {connector, pluginId, {}};
}

MessageBusConnectorBasePlugin::~MessageBusConnectorBasePlugin()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.plugins.erase(this);
}

// Copies out the first handler registered under the name; an unknown name gives an empty one. The
// lock is released before the caller can run the handler, so the handler may itself use these
// doubles without a deadlock.
IMessageBusConnectorBasePlugin::CommandHandler
MessageBusConnectorBasePlugin::GetHandler(const std::wstring& commandName) const
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    for (const auto& registration : state.plugins[this].registrations) {
        if (registration.name == commandName) {
            return registration.handler;
        }
    }
    return {};
}

std::shared_ptr<IMessageBusCallbackConnector> MessageBusConnectorBasePlugin::GetCallbackConnector() const
{
    return connector;
}

std::shared_ptr<IMessageBus> MessageBusConnectorBasePlugin::GetMessageBus() const
{
    return connector->GetBusProvider()->GetMessageBus();
}

const std::wstring& MessageBusConnectorBasePlugin::PluginId() const
{
    return pluginId;
}

std::future<EventReplyFuture> MessageBusConnectorBasePlugin::SendEvent(std::shared_ptr<IMessage> event)
{
    return SendEvent(std::move(event), nullptr);
}

// Sends on the calling thread and returns a future that is already fulfilled, so waiting on it
// does not block. The reply function is ignored. If Send throws, the exception leaves this call
// directly instead of arriving through the future.
std::future<EventReplyFuture> MessageBusConnectorBasePlugin::SendEvent(std::shared_ptr<IMessage> event, ReplyFunction)
{
    std::promise<EventReplyFuture> promise;
    promise.set_value({GetMessageBus()->Send(std::move(event)), nullptr});
    return promise.get_future();
}

// There is nothing to reject, because SendEvent leaves no event pending.
void MessageBusConnectorBasePlugin::RejectAllEvents() {}

std::vector<std::wstring> MessageBusConnectorBasePlugin::CommandNames() const
{
    std::vector<std::wstring> names;
    for (const auto& registration : FakePlatform::Registrations(this)) {
        names.push_back(registration.name);
    }
    return names;
}

// An empty result has three possible causes: an unknown name, the unprotected overload, or a
// protected registration without areas. Registration::protectedOverload tells the last two apart.
std::vector<unsigned int> MessageBusConnectorBasePlugin::ProtectionAreas(const std::wstring& commandName) const
{
    for (const auto& registration : FakePlatform::Registrations(this)) {
        if (registration.name == commandName) {
            return registration.areas;
        }
    }
    return {};
}

// Appends without looking for an existing name: with a duplicate, both stay recorded, but
// GetHandler and ProtectionAreas find the first. The factory is stored and not invoked.
void MessageBusConnectorBasePlugin::AddCommandHandler(const std::wstring& name, const std::vector<unsigned int>& areas,
                                                      CommandHandler handler, PasswordProtectionFactory factory,
                                                      bool serialised)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.plugins[this].registrations.push_back(
        {name, true, areas, std::move(handler), std::move(factory), serialised});
}

void MessageBusConnectorBasePlugin::AddCommandHandler(const std::wstring& name, CommandHandler handler, bool serialised)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.plugins[this].registrations.push_back({name, false, {}, std::move(handler), nullptr, serialised});
}

std::shared_ptr<IUser> AuthUser::UserFromCurrentProcess()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    if (!state.admin) {
        throw std::runtime_error("scripted: no current user");
    }
    return std::make_shared<FakePlatform::FakeUser>(*state.admin);
}

bool OSInfo::IsAtLeastWindowsVista()
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    ++state.atLeastVistaCalls;
    return state.atLeastVista;
}

bool Loader::CheckFile(const std::wstring& path) const
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.checkFileCalls.push_back(path);
    return state.checkFile;
}

// Starts no process. After SetRunWaitExitCodes({5, 0}) and SetRunWaitExitCode(7), four calls
// return 5, 0, 7 and 7.
std::uint32_t Tools::RunWait(const std::wstring& program, const std::wstring& argument)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    state.runWaitCalls.emplace_back(program, argument);
    if (!state.nextExitCodes.empty()) {
        const std::uint32_t code = state.nextExitCodes.front();
        state.nextExitCodes.pop_front();
        return code;
    }
    return state.exitCode;
}

std::wstring Base64::Encode(const std::wstring& text)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.base64Fails) {
        throw std::invalid_argument("scripted: no UTF-8 form");
    }
    return L"base64(" + text + L")";
}

std::shared_ptr<QuarantineItem> Quarantine::GetQuarantineFileInfo(const std::wstring& name)
{
    auto& state = TheState();
    std::lock_guard lock(state.mutex);
    // Recorded before the search, so names that end in the exception appear in LookedUpItems too.
    state.lookedUp.push_back(name);
    auto found = state.items.find(name);
    if (found == state.items.end()) {
        throw std::runtime_error("scripted: not an item");
    }
    return found->second;
}

} // namespace Nimbex::Utilities

// The doubles above replace classes of the companion libraries on purpose
// (link seams), so the same vtables exist here and in libPelgrin.so. The
// address sanitizer's one-definition check would abort the test program at
// start; it stays on for every other program.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime finds this hook by its unmangled name, which is why it has C linkage.
    // Options in the ASAN_OPTIONS environment variable are applied after it and can override this
    // value.
    return "detect_odr_violation=0";
}
