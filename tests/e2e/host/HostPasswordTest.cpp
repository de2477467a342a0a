#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "HostHarness.h"
#include "RunningHost.h"

namespace {

using namespace HostHarness;
using nlohmann::json;

constexpr const char* Password = "c0rrect-h0rse";

// How the user comes back after its first, wrong guess.
enum class Return { NewConnection, SecondConnectionBeside, LeavingDuringTheCheck };

struct Reconnection {
    const char* name;
    Return way;
    const char* logged; // what the host says about the first guess
};

// Test names carry the case; so does gtest's output.
void PrintTo(const Reconnection& c, std::ostream* out)
{
    *out << c.name;
}

class AGuessingUser : public ARunningHost, public ::testing::WithParamInterface<Reconnection> {
protected:
    // Each check takes long enough for a client to leave during it.
    void SetUp() override { Start(ProtectedSettings(SlowHash(Password))); }
};

TEST_P(AGuessingUser, WaitsOutItsPenaltyOnEveryConnectionWhileOthersAreServed)
{
    const auto& c = GetParam();
    auto first = std::make_unique<Client>(socket);
    if (c.way == Return::LeavingDuringTheCheck) {
        // The client leaves once its guess runs: the reply reaches nobody.
        ASSERT_TRUE(first->SendLine(DeleteNothing("g1", "wr0ng").dump()));
        ASSERT_TRUE(AwaitLog("runs quarantine.delete (id g1)")) << Log();
        first.reset();
    } else {
        const auto wrong = first->Call(DeleteNothing("g1", "wr0ng"));
        ASSERT_TRUE(wrong) << Log();
        EXPECT_EQ(wrong->at("success"), false);
        if (c.way == Return::NewConnection) {
            first.reset();
        }
    }
    ASSERT_TRUE(AwaitLog(c.logged)) << Log();

    Client second(socket);
    const auto sent = Clock::now();
    ASSERT_TRUE(second.SendLine(DeleteNothing("g2", Password).dump()));
    // The held guess holds back nobody else.
    Client other(socket);
    const auto count = other.Call(Command("quarantine.getfilecount", "q"));
    ASSERT_TRUE(count) << Log();
    EXPECT_EQ(count->at("success"), true);
    const auto right = second.AwaitReply("g2", 30s);
    ASSERT_TRUE(right) << Log();
    EXPECT_EQ(right->at("success"), true) << right->dump();
    // The first wrong password delays the user's next one by 500 ms,
    // whichever connection it comes on.
    EXPECT_GE(Clock::now() - sent, 450ms);
    EXPECT_NE(Log().find("1 in a row for uid"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Reconnecting, AGuessingUser,
    ::testing::Values(Reconnection{"on_a_new_connection", Return::NewConnection, "wrong password from client"},
                      Reconnection{"on_a_second_connection_beside_the_first", Return::SecondConnectionBeside,
                                   "wrong password from client"},
                      Reconnection{"after_leaving_while_the_password_was_checked", Return::LeavingDuringTheCheck,
                                   "unanswered password from client"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's own account (here: this test's, which runs the host) names a
// throttle subject per page, as the page's gateway does, all on one connection.
class ATrustedPeerWithSubjects : public ARunningHost {
protected:
    void SetUp() override { Start(ProtectedSettings(SlowHash(Password))); }

    static json Guess(const std::string& id, const std::string& password, const std::string& subject)
    {
        json command = DeleteNothing(id, password);
        command["throttleSubject"] = subject;
        return command;
    }
};

TEST_F(ATrustedPeerWithSubjects, AnswersOneSubjectsRightPasswordWhileAnotherWaitsOutItsWrongOnes)
{
    Client gateway(socket);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(gateway.SendLine(Guess("a" + std::to_string(i), "wr0ng", "page-a").dump()));
    }
    ASSERT_TRUE(AwaitLog("wrong password from client")) << Log();
    const auto sent = Clock::now();
    ASSERT_TRUE(gateway.SendLine(Guess("b1", Password, "page-b").dump()));
    // The line after the waiting guesses is not held behind them either.
    ASSERT_TRUE(gateway.SendLine(Command("quarantine.getfilecount", "q1").dump()));
    std::map<std::string, json> replies;
    auto waited = Clock::duration::zero();
    while (replies.count("b1") == 0 || replies.count("q1") == 0) {
        const auto reply = gateway.AwaitAnyReply(30s);
        ASSERT_TRUE(reply) << Log();
        const std::string id = reply->value("id", "");
        if (id == "b1") {
            waited = Clock::now() - sent;
        }
        replies[id] = *reply;
    }
    EXPECT_EQ(replies["b1"].at("success"), true) << replies["b1"].dump();
    EXPECT_EQ(replies["q1"].at("success"), true) << replies["q1"].dump();
    EXPECT_LT(waited, 5s) << "page B waited " << std::chrono::duration<double>(waited).count() << " s";
    std::cout << "page B waited " << std::chrono::duration<double>(waited).count() << " s\n";
    // Meanwhile A's backlog waits: its fifth guess no sooner than 8 s after its first wrong ones.
    EXPECT_EQ(replies.count("a4") + replies.count("a9"), 0u);
    EXPECT_NE(Log().find("subject 'page-a'"), std::string::npos) << Log();
}

} // namespace
