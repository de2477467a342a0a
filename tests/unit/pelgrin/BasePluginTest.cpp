#include "Pelgrin/MessageBusConnectorBasePlugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "BusTestSupport.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/MessageBus.h"

using BusTest::RecordingSubscriber;
using Nimbex::Utilities::BusProvider;
using Nimbex::Utilities::IMessageBusCallbackConnector;
using Nimbex::Utilities::IMessageBusProvider;
using Nimbex::Utilities::IUiPasswordProtection;
using Nimbex::Utilities::MessageBus;
using Nimbex::Utilities::MessageBusConnectorBasePlugin;

namespace {

// Keeps the log lines in memory.
class RecordingConnector : public IMessageBusCallbackConnector {
public:
    explicit RecordingConnector(std::shared_ptr<IMessageBusProvider> provider) : provider(std::move(provider)) {}
    std::shared_ptr<IMessageBusProvider> GetBusProvider() override { return provider; }
    std::wstring GetHostName() const override { return L"test-host"; }
    int GetLogLevel() const override { return 0; }
    void SetLogLevel(int) override {}
    std::wstring GetSettingsPath() const override { return {}; }
    void Flush() override {}
    // Lines() takes the mutex itself, so this must not be called with the mutex already held.
    unsigned long long GetLogCount() const override { return Lines().size(); }
    bool Log(int level, const std::wstring& text) override
    {
        std::lock_guard lock(mutex);
        // The level goes in front, so level 4 gives "[4] text", the form the tests search for.
        lines.push_back(L"[" + std::to_wstring(level) + L"] " + text);
        return true;
    }
    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // logging.
    std::vector<std::wstring> Lines() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    std::shared_ptr<IMessageBusProvider> provider;
    mutable std::mutex mutex;
    std::vector<std::wstring> lines;
};

// Protects the given areas with the password "secret".
class FakeProtection : public IUiPasswordProtection {
public:
    explicit FakeProtection(std::set<unsigned int> areas) : areas(std::move(areas)) {}
    bool IsPasswordCorrect(const std::wstring& password) const override { return password == L"secret"; }
    // Refuses every hash, so only the plain comparison with "secret" can accept a password.
    bool IsPasswordHashCorrect(const std::wstring&, const std::wstring&) const override { return false; }
    std::wstring GetHashFromPassword(const std::wstring&) const override { return {}; }
    bool IsProtected(unsigned int area) const override { return areas.count(area) != 0; }

private:
    std::set<unsigned int> areas;
};

// Start and Stop do nothing; the tests register handlers themselves through AddCommandHandler,
// which the using-declaration makes public here.
class TestPlugin : public MessageBusConnectorBasePlugin {
public:
    using MessageBusConnectorBasePlugin::AddCommandHandler;
    using MessageBusConnectorBasePlugin::MessageBusConnectorBasePlugin;
    bool Start() override { return true; }
    bool Stop() override { return true; }
};

// The newline after each entry keeps a search from matching text that runs from one entry into the
// next.
std::wstring Joined(const std::vector<std::wstring>& lines)
{
    std::wstring all;
    for (const auto& line : lines)
        all += line + L"\n";
    return all;
}

} // namespace

// Member order matters: the connector needs the bus, the subscription needs bus and client, and
// the plugin needs the connector. Destruction runs in reverse, so the plugin goes first, while the
// bus holding its routes still exists.
class APluginBase : public testing::Test {
protected:
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<RecordingConnector> connector =
        std::make_shared<RecordingConnector>(std::make_shared<BusProvider>(bus));
    std::shared_ptr<RecordingSubscriber> client = std::make_shared<RecordingSubscriber>();
    // Commands are created with this id as their sender, which is how their replies get back to
    // the client.
    MessageBus::SubscriberId clientId = bus->Subscribe(client);
    std::unique_ptr<TestPlugin> plugin = std::make_unique<TestPlugin>(connector, L"TestPlugin");

    // Sends the wire line through the bus as the client would.
    std::shared_ptr<IMessage> SendCommand(const std::string& line)
    {
        // The parsed command is returned as well, so that a test can compare its id with that of
        // the reply.
        auto command = bus->ParseCommand(line, clientId);
        bus->Send(command);
        return command;
    }
    std::vector<std::shared_ptr<IMessage>> Replies() const { return client->Messages(); }
};

TEST_F(APluginBase, RegistersItsCommandsAsBusRoutesUntilItIsDestroyed)
{
    // Counts both handlers together. They capture it by reference, so it must outlive the plugin's
    // registrations.
    int calls = 0;
    plugin->AddCommandHandler(
        L"b.plain", [&](std::shared_ptr<IMessage>) { ++calls; }, false);
    plugin->AddCommandHandler(
        L"a.guarded", {128, 64}, [&](std::shared_ptr<IMessage>) { ++calls; },
        [] { return std::make_shared<FakeProtection>(std::set<unsigned int>{}); }, false);
    // Names come back sorted although b.plain was registered first, whereas the areas keep the
    // order they were given in, 128 before 64.
    EXPECT_EQ(plugin->CommandNames(), (std::vector<std::wstring>{L"a.guarded", L"b.plain"}));
    EXPECT_EQ(plugin->ProtectionAreas(L"a.guarded"), (std::vector<unsigned int>{128, 64}));
    EXPECT_TRUE(plugin->ProtectionAreas(L"b.plain").empty());
    EXPECT_FALSE(plugin->GetHandler(L"unknown"));
    EXPECT_EQ(plugin->PluginId(), L"TestPlugin");
    EXPECT_EQ(plugin->GetMessageBus(), bus);

    EXPECT_TRUE(bus->Send(bus->CreateCommand(L"b.plain", clientId)));
    // Calls the handler without going through the bus, so the total of 2 is one routed call plus
    // one direct call.
    plugin->GetHandler(L"a.guarded")(bus->CreateCommand(L"a.guarded", clientId));
    EXPECT_EQ(calls, 2);
    // Destroying the plugin must take its routes off the bus: the same command that was accepted
    // above now finds no receiver, and the count stays at 2.
    plugin.reset();
    EXPECT_FALSE(bus->Send(bus->CreateCommand(L"b.plain", clientId)));
    EXPECT_EQ(calls, 2);
}

TEST_F(APluginBase, LetsAProtectedCommandThroughOnlyWithTheRightPasswordAndNeverShowsIt)
{
    // The command is registered for area 128. The first four cases protect that area and vary the
    // password; the last protects only 256, so even a wrong password lets the command through.
    const struct {
        const char* what;
        std::set<unsigned int> protectedAreas;
        // Raw JSON spliced in before the closing brace, with its own leading comma. An empty
        // string leaves the member out, which differs from sending an empty password.
        std::string passwordMember;
        bool handled;
        const wchar_t* error;
    } cases[] = {
        {"no password", {128}, "", false, MessageBusConnectorBasePlugin::PasswordRequiredText},
        {"empty password", {128}, R"(,"password":"")", false, MessageBusConnectorBasePlugin::PasswordRequiredText},
        {"wrong password", {128}, R"(,"password":"guess")", false, MessageBusConnectorBasePlugin::PasswordWrongText},
        {"right password", {128}, R"(,"password":"secret")", true, nullptr},
        {"area not protected", {256}, R"(,"password":"guess")", true, nullptr},
    };
    std::vector<std::wstring> seen;
    // The last lambda is the protection factory, and its counter moves to the next case on each
    // call. The table stays in step only while the factory is called exactly once per command; an
    // extra call would shift the later cases and finally index past the array.
    plugin->AddCommandHandler(
        L"q.delete", {128},
        [&](std::shared_ptr<IMessage> command) {
            // Records the command as the handler sees it, to show that the password was removed
            // before the handler ran.
            seen.push_back(command->GetJson());
            bus->Send(bus->CreateReply(command, true));
        },
        [&, i = 0]() mutable { return std::make_shared<FakeProtection>(cases[i++].protectedAreas); }, false);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        const auto before = Replies().size();
        const auto command =
            SendCommand(R"({"type":"command","name":"q.delete","payload":{"items":["x"]})" + c.passwordMember + "}");
        // Exactly one reply is due in every case. The assertion also stops the test before back()
        // could pick up the reply of an earlier case.
        ASSERT_EQ(Replies().size(), before + 1);
        const auto reply = Replies().back();
        EXPECT_EQ(reply->GetId(), command->GetId());
        EXPECT_EQ(reply->GetName(), L"q.delete");
        // A refused command must not reach the handler at all, not merely be answered with an
        // error.
        EXPECT_EQ(seen.size(), c.handled ? 1u : 0u);
        if (c.handled) {
            EXPECT_TRUE(reply->IsSuccess());
            EXPECT_EQ(seen[0].find(L"password"), std::wstring::npos) << seen[0];
        } else {
            EXPECT_FALSE(reply->IsSuccess());
            EXPECT_EQ(reply->GetValue(L"payload.errormsg"), c.error);
        }
    }
    const auto log = Joined(connector->Lines());
    // The log names the command and the reason, but neither the wrong guess nor the right password
    // may appear in it.
    EXPECT_NE(log.find(L"[4] Command q.delete refused: wrong password"), std::wstring::npos) << log;
    EXPECT_EQ(log.find(L"guess"), std::wstring::npos) << log;
    EXPECT_EQ(log.find(L"secret"), std::wstring::npos) << log;
}

TEST_F(APluginBase, TakesThePasswordMemberOffUnprotectedCommandsToo)
{
    std::wstring seen;
    plugin->AddCommandHandler(
        L"q.count", [&](std::shared_ptr<IMessage> command) { seen = command->GetJson(); }, false);
    SendCommand(R"({"type":"command","name":"q.count","password":"secret"})");
    // Needed for the next check to mean anything: if the handler never ran, the search in an empty
    // string would find nothing and pass.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.find(L"password"), std::wstring::npos) << seen;
}

// The host's own dispatch runs a protected command without its password, and
// otherwise as a client's: no password member, one reply even from a
// handler that forgot it.
TEST_F(APluginBase, RunsTheHostsOwnCommandWithoutAPasswordButStillWithOneReply)
{
    std::vector<std::wstring> seen;
    bool reply = true;
    plugin->AddCommandHandler(
        L"q.delete", {128},
        [&](std::shared_ptr<IMessage> command) {
            seen.push_back(command->GetJson());
            if (reply) {
                bus->Send(bus->CreateReply(command, true));
            }
        },
        [] { return std::make_shared<FakeProtection>(std::set<unsigned int>{128}); }, false);
    EXPECT_FALSE(plugin->GetHostHandler(L"unknown"));

    for (const std::string password : {"", R"(,"password":"guess")"}) {
        for (const bool replies : {true, false}) {
            SCOPED_TRACE(password + (replies ? " replying" : " silent"));
            seen.clear();
            reply = replies;
            const auto before = Replies().size();
            plugin->GetHostHandler(L"q.delete")(
                bus->ParseCommand(R"({"type":"command","name":"q.delete")" + password + "}", clientId));
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].find(L"password"), std::wstring::npos) << seen[0];
            ASSERT_EQ(Replies().size(), before + 1);
            EXPECT_EQ(Replies().back()->IsSuccess(), replies);
        }
    }
    // A client's dispatch of the same command still asks for the password.
    seen.clear();
    plugin->GetHandler(L"q.delete")(bus->ParseCommand(R"({"type":"command","name":"q.delete"})", clientId));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Replies().back()->GetValue(L"payload.errormsg"), MessageBusConnectorBasePlugin::PasswordRequiredText);
}

TEST_F(APluginBase, AnswersForAHandlerThatThrowsOrForgetsItsReplyAndKeepsTheReasonInTheLog)
{
    plugin->AddCommandHandler(
        L"q.silent", [](std::shared_ptr<IMessage>) {}, false);
    plugin->AddCommandHandler(
        L"q.logic", [](std::shared_ptr<IMessage>) { throw std::logic_error("inner detail"); }, false);
    plugin->AddCommandHandler(
        L"q.int", [](std::shared_ptr<IMessage>) { throw 42; }, false);
    plugin->AddCommandHandler(
        L"q.replied",
        [&](std::shared_ptr<IMessage> command) {
            bus->Send(bus->CreateReply(command, true));
            throw std::runtime_error("after the reply");
        },
        false);
    plugin->AddCommandHandler(
        L"q.factory", {64}, [](std::shared_ptr<IMessage>) { FAIL() << "handler ran"; },
        []() -> std::shared_ptr<IUiPasswordProtection> { throw std::runtime_error("no settings"); }, false);

    for (const auto* name : {"q.logic", "q.int", "q.factory", "q.silent"}) {
        SCOPED_TRACE(name);
        const auto before = Replies().size();
        SendCommand(std::string(R"({"type":"command","name":")") + name + "\"}");
        ASSERT_EQ(Replies().size(), before + 1);
        const auto reply = Replies().back();
        EXPECT_FALSE(reply->IsSuccess());
        EXPECT_EQ(reply->GetValue(L"payload.errormsg"), MessageBusConnectorBasePlugin::HandlerFailedText);
        EXPECT_EQ(reply->GetJson().find(L"inner"), std::wstring::npos);
    }
    const auto before = Replies().size();
    SendCommand(R"({"type":"command","name":"q.replied"})");
    ASSERT_EQ(Replies().size(), before + 1);
    EXPECT_TRUE(Replies().back()->IsSuccess());

    const auto log = Joined(connector->Lines());
    for (const wchar_t* line :
         {L"[4] Command q.logic failed: inner detail", L"[4] Command q.int failed: unknown error",
          L"[4] Command q.replied failed: after the reply", L"[4] Command q.factory failed: no settings",
          L"[4] Command q.silent ended without a reply"})
        EXPECT_NE(log.find(line), std::wstring::npos) << line << "\n" << log;
}

namespace {

// Lets handlers meet: each one that enters waits until `expected` handlers
// are inside at once, or until the deadline passes.
class Meeting {
public:
    Meeting(int expected, std::chrono::milliseconds deadline) : expected(expected), deadline(deadline) {}
    void Enter()
    {
        std::unique_lock lock(mutex);
        ++inside;
        most = std::max(most, inside);
        // Stays true once set. With two expected, the second thread may enter, leave and bring the
        // count back to 1 before the first one wakes; waiting on the count itself would then miss
        // the meeting.
        met = met || inside >= expected;
        changed.notify_all();
        // Waiting releases the mutex, which lets the other handler enter. After a timeout the
        // thread simply goes on, and Most() tells whether anyone met.
        changed.wait_for(lock, deadline, [&] { return met; });
        --inside;
    }
    int Most() const
    {
        std::lock_guard lock(mutex);
        return most;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    const int expected;
    const std::chrono::milliseconds deadline;
    // This counter and the two members below are touched only with the mutex held.
    int inside = 0;
    int most = 0;
    bool met = false;
};

} // namespace

TEST_F(APluginBase, RunsCommandsFromTwoThreadsAtOnceUnlessRegisteredAsSerialised)
{
    for (const bool serialised : {false, true}) {
        SCOPED_TRACE(serialised ? "serialised" : "concurrent");
        // A serialised handler waits out its (short) deadline alone.
        Meeting meeting(2, serialised ? std::chrono::milliseconds(300) : std::chrono::milliseconds(5000));
        // Each pass needs its own name, because the handler of the first pass stays registered and
        // refers to locals that are gone by the second.
        const std::wstring name = serialised ? L"q.one" : L"q.many";
        plugin->AddCommandHandler(
            name,
            [&](std::shared_ptr<IMessage> command) {
                meeting.Enter();
                bus->Send(bus->CreateReply(command, true));
            },
            serialised);
        const auto before = Replies().size();
        std::thread other([&] { bus->Send(bus->CreateCommand(name, clientId)); });
        bus->Send(bus->CreateCommand(name, clientId));
        other.join();
        // Serialised handlers each time out alone, so the peak is 1 after about 600 ms in total;
        // concurrent ones meet at 2 and leave without using up the 5 seconds.
        EXPECT_EQ(meeting.Most(), serialised ? 1 : 2);
        EXPECT_EQ(Replies().size(), before + 2);
    }
}

TEST_F(APluginBase, SendsEventsUntilToldToRejectThem)
{
    auto delivered = plugin->SendEvent(bus->CreateEvent(L"service.quarantine")).get();
    EXPECT_TRUE(delivered.delivered);
    bool answered = false;
    // Starts as a real message, so that the null found later must have come from the callback.
    std::shared_ptr<IMessage> answer = bus->CreateEvent(L"placeholder");
    plugin->SendEvent(bus->CreateEvent(L"service.quarantine"), [&](std::shared_ptr<IMessage> reply) {
        answered = true;
        answer = reply;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, nullptr);
    plugin->RejectAllEvents();
    // A rejected event still completes its future, with delivered false, so get() does not block.
    EXPECT_FALSE(plugin->SendEvent(bus->CreateEvent(L"service.quarantine")).get().delivered);
    // The two events sent before the rejection arrived; the third did not.
    EXPECT_EQ(client->Messages().size(), 2u);
}
