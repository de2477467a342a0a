/*
 * Steps a CommandTask by hand through the life of one command, on a real bus but without a loop. A
 * line goes through the line handler, its verdict becomes a task that occupies a place at the
 * session, and Run calls the handler, whose reply travels over the bus back to that session.
 * Whether the handler answers, stays silent or throws, the place must be freed, and a guess must
 * be settled at the throttle that task and session share. The lane tests at the end pass times in
 * instead of waiting.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandTask.h"
#include "IoLoop.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"

namespace {

using BusHost::ClientSession;
using BusHost::CommandTask;
using BusHost::Lane;
using BusHost::LaneChoice;
using Nimbex::Utilities::MessageBusConnectorBasePlugin;
using namespace std::chrono_literals;

constexpr uid_t User = 1000;

// One client session on a real bus, whose one protected command runs the
// handler a test sets, stepped through CommandTask without a loop.
class ACommandTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two wakers stand for two loops; the end of a command must be reported to both.
        for (int i = 0; i < 2; ++i) {
            services->wakers->push_back(std::make_shared<BusHost::LoopWaker>());
        }
        NewSession();
    }

    void TearDown() override { bus->Unsubscribe(session->SubscriberId()); }

    // A fresh session of the user and a fresh throttle.
    void NewSession()
    {
        if (session) {
            bus->Unsubscribe(session->SubscriberId());
        }
        throttle = std::make_shared<BusHost::PasswordThrottle>();
        // The task finds the throttle through services and the session through its constructor.
        // Both must get this same object, which the tests then query.
        services->throttle = throttle;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peer.Reset(fds[1]);
        BusHost::SessionLimits limits;
        // With a single place, MayDispatch tells directly whether the command still counts as
        // running.
        limits.maxInFlight = 1;
        BusHost::PeerCredentials credentials;
        credentials.pid = 42;
        credentials.uid = User;
        session = std::make_shared<ClientSession>(7, BusHost::UniqueFd(fds[0]), credentials, limits,
                                                  std::make_shared<BusHost::LoopWaker>(), nullptr, throttle);
        // Subscribe needs the finished session and returns the id that Task passes to Handle with
        // the line.
        session->SetSubscriberId(bus->Subscribe(session));
    }

    // The task of one line, begun at the session.
    std::unique_ptr<CommandTask> Task(const std::string& line)
    {
        auto verdict = lines.Handle(line, session->SubscriberId());
        EXPECT_TRUE(verdict.Dispatch());
        return std::make_unique<CommandTask>(services, session, std::move(verdict));
    }

    void Reply(const std::shared_ptr<IMessage>& command, bool success, const wchar_t* error = nullptr)
    {
        // Answers over the bus rather than at the session, so the reply depends on the
        // subscription made in NewSession.
        auto reply = bus->CreateReply(command, success);
        if (error != nullptr) {
            reply->SetValue(L"payload.errormsg", error);
        }
        bus->Send(std::move(reply));
    }

    std::string Logged() const
    {
        std::string text;
        for (const auto& line : logged) {
            text += std::string(line.begin(), line.end()) + "\n";
        }
        return text;
    }

    // Every loop's waker was told about the session's connection.
    bool EveryLoopWoken() const
    {
        for (const auto& waker : *services->wakers) {
            if (waker->Take().count(session->Connection()) == 0) {
                return false;
            }
        }
        return true;
    }

    const std::string guessLine = R"({"type":"command","name":"p.cmd","id":"g1","password":"secret"})";
    std::shared_ptr<Nimbex::Utilities::MessageBus> bus = std::make_shared<Nimbex::Utilities::MessageBus>();
    std::shared_ptr<BusHost::PasswordThrottle> throttle = std::make_shared<BusHost::PasswordThrottle>();
    std::vector<std::wstring> logged;
    std::function<void(const std::shared_ptr<IMessage>&)> handle;
    // Declared after bus because its initialiser uses it, and members are initialised in
    // declaration order. The returned handler looks up handle only when it is called, so a test
    // may set it at any time before Run. Each name counts as protected, which makes the password
    // in guessLine a guess.
    BusHost::LineHandler lines{bus,
                               [this](const std::wstring& name) -> BusHost::LineHandler::CommandHandler {
                                   if (name != L"p.cmd") {
                                       return {};
                                   }
                                   return [this](std::shared_ptr<IMessage> command) { handle(command); };
                               },
                               [](const std::wstring&) { return true; }};
    // Each log entry starts with its level in brackets, which is where the [4] in the expected
    // texts comes from. The list of wakers starts empty and SetUp fills it.
    std::shared_ptr<CommandTask::Services> services = std::make_shared<CommandTask::Services>(CommandTask::Services{
        [this](int level, const std::wstring& text) { logged.push_back(L"[" + std::to_wstring(level) + L"] " + text); },
        throttle, std::make_shared<std::vector<std::shared_ptr<BusHost::LoopWaker>>>(), nullptr});
    BusHost::UniqueFd peer;
    std::shared_ptr<ClientSession> session;
};

TEST_F(ACommandTask, SettlesAGuessByItsReplyLogsAWrongOrUnansweredOneAndEndsTheCommandEverywhere)
{
    enum Answer { Right, Wrong, None };
    // A silent handler costs as much as a wrong password: both leave one failure, but with
    // different log texts.
    const struct {
        Answer answer;
        unsigned int failures;
        std::string logPart; // empty: nothing logged
    } cases[] = {
        {Right, 0, ""},
        {Wrong, 1, "[4] wrong password from client 7 (uid 1000, pid 42) for p.cmd (id g1) (1 in a row for uid 1000)"},
        {None, 1, "[4] unanswered password from client 7 (uid 1000, pid 42) for p.cmd (id g1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Starts each case from zero failures, so the expected counts do not add up across the
        // cases.
        NewSession();
        logged.clear();
        handle = [&](const std::shared_ptr<IMessage>& command) {
            if (c.answer != None) {
                Reply(command, c.answer == Right,
                      c.answer == Wrong ? MessageBusConnectorBasePlugin::PasswordWrongText : nullptr);
            }
        };

        auto task = Task(guessLine);
        EXPECT_FALSE(session->MayDispatch()) << "the command runs";
        task->Run();

        EXPECT_EQ(throttle->Failures(User), c.failures);
        if (c.logPart.empty()) {
            EXPECT_TRUE(logged.empty()) << Logged();
        } else {
            EXPECT_NE(Logged().find(c.logPart), std::string::npos) << Logged();
        }
        EXPECT_TRUE(session->MayDispatch()) << "the command has ended at the session";
        EXPECT_TRUE(EveryLoopWoken());
    }
}

TEST_F(ACommandTask, KeepsAHandlerThatThrowsFromLeavingAndStillEndsTheCommand)
{
    handle = [](const std::shared_ptr<IMessage>&) { throw std::runtime_error("broken"); };
    // Carries no password, so the handler's failure must not count against the user.
    auto task = Task(R"({"type":"command","name":"p.cmd","id":"t1"})");

    EXPECT_NO_THROW(task->Run());

    EXPECT_NE(Logged().find("[4] command p.cmd (id t1) failed in the host"), std::string::npos) << Logged();
    EXPECT_TRUE(session->MayDispatch());
    EXPECT_EQ(throttle->Failures(User), 0u);
}

TEST_F(ACommandTask, CountsAnAbandonedGuessAsUncheckedWithoutCallingTheHandler)
{
    bool called = false;
    handle = [&](const std::shared_ptr<IMessage>&) { called = true; };
    auto task = Task(guessLine);

    // Running without a reply would count one failure; a guess given up before its handler is
    // called counts none and imposes no wait.
    task->Abandon();

    EXPECT_FALSE(called);
    EXPECT_TRUE(session->MayDispatch());
    EXPECT_EQ(throttle->Failures(User), 0u);
    EXPECT_TRUE(throttle->MayGuess(User, ClientSession::Clock::now()));
}

TEST(ALaneChoice, RunsQuickCommandsHereOnlyWithSeveralLoopsAndNeverAGuess)
{
    // The getfilecount command runs Here only with two loops and no guess, and falls back to
    // Queries otherwise. The getfiles command goes to Queries even under those conditions, and
    // rescan stays with Workers even as a guess.
    const struct {
        unsigned int ioThreads;
        const wchar_t* name;
        bool guess;
        Lane lane;
    } cases[] = {
        {2, L"quarantine.getfilecount", false, Lane::Here},   {1, L"quarantine.getfilecount", false, Lane::Queries},
        {2, L"quarantine.getfilecount", true, Lane::Queries}, {2, L"quarantine.getfiles", false, Lane::Queries},
        {2, L"host.quarantine.details", true, Lane::Queries}, {2, L"quarantine.delete", false, Lane::Workers},
        {1, L"quarantine.rescan", true, Lane::Workers},
    };
    for (const auto& c : cases) {
        BusHost::ServerConfig config;
        config.ioThreads = c.ioThreads;
        const LaneChoice lanes(config);
        EXPECT_EQ(lanes.Choose(c.name, c.guess, ClientSession::Clock::now()), c.lane)
            << std::string(c.name, c.name + std::wcslen(c.name)) << " with " << c.ioThreads << " loops";
    }
}

TEST(ALaneChoice, SendsQuickCommandsToTheQueryLaneForThePauseAfterASlowOne)
{
    BusHost::ServerConfig config;
    config.ioThreads = 2;
    config.quickLimit = 1ms;
    config.quickPause = 1s;
    LaneChoice lanes(config);
    const auto start = ClientSession::Clock::now();
    const auto count = L"quarantine.getfilecount";

    lanes.RanHere(start, start + 500us);
    EXPECT_EQ(lanes.Choose(count, false, start + 500us), Lane::Here) << "a quick run pauses nothing";

    // A run of 2 ms exceeds the 1 ms limit. The pause counts from the end of that run, start + 2
    // ms, up to but not including start + 1002 ms: at 1001 ms the command still goes to Queries,
    // at 1002 ms it runs Here again.
    lanes.RanHere(start, start + 2ms);
    EXPECT_EQ(lanes.Choose(count, false, start + 2ms), Lane::Queries);
    EXPECT_EQ(lanes.Choose(count, false, start + 2ms + 999ms), Lane::Queries);
    EXPECT_EQ(lanes.Choose(count, false, start + 2ms + 1s), Lane::Here);
}

} // namespace
