#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "HostHarness.h"
#include "RunningHost.h"

namespace {

using namespace HostHarness;
using nlohmann::json;

constexpr const char* Password = "s10w-ch3ck";

TEST_F(ARunningHost, AnswersAQueryOfAnIdleClientWhileAnotherKeepsTheWorkersBusy)
{
    // Every delete waits for a costly password check.
    Start(ProtectedSettings(SlowHash(Password)), {"--workers", "2"});
    Client flood(socket);
    Client idle(socket);
    std::string burst;
    constexpr int slow = 8;
    for (int i = 0; i < slow; ++i) {
        burst += DeleteNothing("f" + std::to_string(i), Password).dump() + "\n";
    }
    ASSERT_TRUE(flood.SendBytes(burst));
    ASSERT_TRUE(AwaitLog("runs quarantine.delete (id f1)")) << Log();

    ASSERT_TRUE(idle.SendLine(Command("quarantine.getfilecount", "q").dump()));
    // Each finished delete sends the list event to every client: the query
    // is answered before any of them finished.
    const auto first = idle.ReadMessage(30s);
    ASSERT_TRUE(first) << Log();
    EXPECT_EQ(first->value("type", ""), "reply") << first->dump();
    EXPECT_EQ(first->value("id", ""), "q") << first->dump();

    // The flood's replies come in any order; every one of them comes.
    for (int i = 0; i < slow; ++i) {
        const auto reply = flood.AwaitAnyReply(60s);
        ASSERT_TRUE(reply) << i << "\n" << Log();
        EXPECT_EQ(reply->at("success"), true) << reply->dump();
    }
}

TEST_F(ARunningHost, AnswersAQuickCommandBeforeASlowOneSentEarlierOnTheSameConnection)
{
    Start(ProtectedSettings(SlowHash(Password)));
    Client client(socket);
    ASSERT_TRUE(client.SendLine(DeleteNothing("slow", Password).dump()));
    ASSERT_TRUE(AwaitLog("runs quarantine.delete (id slow)")) << Log();
    ASSERT_TRUE(client.SendLine(Command("quarantine.getfilecount", "quick").dump()));

    // Replies come as commands finish, not in the order sent: a client
    // matches them by id.
    const auto first = client.AwaitAnyReply(30s);
    ASSERT_TRUE(first) << Log();
    EXPECT_EQ(first->value("id", ""), "quick") << first->dump();
    const auto second = client.AwaitAnyReply(60s);
    ASSERT_TRUE(second) << Log();
    EXPECT_EQ(second->value("id", ""), "slow") << second->dump();
    EXPECT_EQ(second->at("success"), true) << second->dump();
}

TEST_F(ARunningHost, LetsAPenalisedUsersGuessesOnConnectionsOfDifferentLoopsRunOneAfterAnother)
{
    // Two loops: consecutive connections are served by different ones.
    Start(ProtectedSettings(SlowHash(Password)), {"--io-threads", "2"});
    Client first(socket);
    Client second(socket);
    const auto wrong = first.Call(DeleteNothing("w", "not it"), 30s);
    ASSERT_TRUE(wrong) << Log();
    ASSERT_EQ(wrong->value("success", true), false);

    // While the user is penalised one guess runs at a time: the end of the
    // one that runs must let the other go, on the other loop.
    ASSERT_TRUE(first.SendLine(DeleteNothing("a", Password).dump()));
    ASSERT_TRUE(second.SendLine(DeleteNothing("b", Password).dump()));
    const auto a = first.AwaitReply("a", 60s);
    const auto b = second.AwaitReply("b", 60s);
    ASSERT_TRUE(a) << Log();
    ASSERT_TRUE(b) << Log();
    EXPECT_EQ(a->value("success", false), true) << a->dump();
    EXPECT_EQ(b->value("success", false), true) << b->dump();
}

TEST_F(ARunningHost, RefusesAUsersConnectionsBeyondItsLimitWithAReason)
{
    // The count is the user's across every loop that serves its clients.
    for (const char* loops : {"1", "3"}) {
        SCOPED_TRACE(std::string("I/O threads: ") + loops);
        Start(json{{"logLevel", 0}, {"maxConnectionsPerUser", 2}}, {"--io-threads", loops});
        // The connection by which Start saw the host accept (the first one
        // the host numbers) counts until its loop has seen it go.
        const std::string probe =
            "client 16 (uid " + std::to_string(::getuid()) + ", pid " + std::to_string(::getpid()) + ") ";
        TestSupport::Eventually([&] {
            const std::string log = Log();
            return log.find(probe + "disconnected") != std::string::npos ||
                   log.find(probe + "finished") != std::string::npos;
        });
        auto first = std::make_unique<Client>(socket);
        ASSERT_TRUE(first->Call(Command("quarantine.getfilecount", "1"))) << Log();
        Client second(socket);
        ASSERT_TRUE(second.Call(Command("quarantine.getfilecount", "2"))) << Log();

        Client third(socket);
        const auto refusal = third.ReadMessage();
        ASSERT_TRUE(refusal) << Log();
        EXPECT_EQ(refusal->value("success", true), false);
        EXPECT_NE(refusal->at("payload").value("errormsg", "").find("Too many connections"), std::string::npos)
            << refusal->dump();
        EXPECT_TRUE(third.ClosedByHost());
        EXPECT_TRUE(second.Call(Command("quarantine.getfilecount", "still")));

        // Once one leaves, a new one is let in (as soon as the host has seen it go).
        first.reset();
        EXPECT_TRUE(TestSupport::Eventually([&] {
            Client again(socket);
            const auto reply = again.Call(Command("quarantine.getfilecount", "again"));
            return reply && reply->value("success", false);
        })) << Log();
    }
}

TEST_F(ARunningHost, AnswersTheLastLineOfAClientThatHalfClosesWithOrWithoutItsNewline)
{
    const std::string line = Command("quarantine.getfilecount", "last").dump();
    for (const char* ending : {"\n", "", "\r"}) {
        SCOPED_TRACE(json(ending).dump());
        Client client(socket);
        ASSERT_TRUE(client.SendBytes(line + ending));
        ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
        const auto reply = client.AwaitReply("last");
        ASSERT_TRUE(reply) << Log();
        EXPECT_EQ(reply->at("success"), true);
        EXPECT_TRUE(client.ClosedByHost());
    }
}

TEST_F(ARunningHost, AnswersAPipelinedBurstFarBeyondTheCommandsInFlightAndThenClosesAHalfClosedClient)
{
    for (const char* loops : {"1", "3"}) {
        SCOPED_TRACE(std::string("I/O threads: ") + loops);
        // Far more commands than may run at once, or than a loop answers for
        // one client in a row: each one that ends must let the next start, and
        // the last one's end must let the host close.
        Start(json{{"logLevel", 0}}, {"--io-threads", loops});
        constexpr int count = 400;
        Client client(socket);
        std::string burst;
        for (int i = 0; i < count; ++i) {
            burst += Command("quarantine.getfilecount", "b" + std::to_string(i)).dump() + "\n";
        }
        ASSERT_TRUE(client.SendBytes(burst));
        ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
        std::set<std::string> answered;
        for (int i = 0; i < count; ++i) {
            const auto reply = client.AwaitAnyReply(60s);
            ASSERT_TRUE(reply) << i << "\n" << Log();
            EXPECT_EQ(reply->at("success"), true) << reply->dump();
            answered.insert(reply->value("id", ""));
        }
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(client.ClosedByHost());
    }
}

} // namespace
