#include <gtest/gtest.h>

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

} // namespace
