/*
 * Drives the relay that sits between web pages and the host, passing it message texts directly
 * with no socket involved. A page's message goes in through FromPage, which gives back either a
 * line for the host or an error reply for the page; a host line goes in through FromHost, which
 * gives back a delivery or nothing. The relay keeps the commands that await an answer, so order
 * matters: a command has to be forwarded first, and the answer has to carry the id that the relay
 * gave it, not the page's. Every test starts with a fresh relay and so with nothing pending.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Relay.h"
#include "support/CaseName.h"

namespace {

using Json = nlohmann::ordered_json;
using QuarantineWeb::Relay;

// The default gives the command an empty object as payload, so the member is present in whatever
// this builds. A test about a missing payload has to write its JSON by hand.
Json Command(const std::string& name, const std::string& id, Json payload = Json::object())
{
    return {{"type", "command"}, {"name", name}, {"id", id}, {"payload", std::move(payload)}};
}

// Needs the line that Forward returned, not the page's own command: the name and id are copied
// from it, and the relay finds the waiting page by the id it put there.
Json ReplyTo(const Json& hostCommand, bool success, Json payload = Json::object())
{
    return {{"type", "reply"},
            {"name", hostCommand["name"]},
            {"id", hostCommand["id"]},
            {"success", success},
            {"payload", std::move(payload)}};
}

class ARelay : public ::testing::Test {
protected:
    Relay relay;

    // The line the relay sends the host for the page's command.
    Json Forward(QuarantineWeb::PageId page, const Json& command)
    {
        // The last argument says that the host can be reached; with false the relay refuses the
        // command.
        const auto result = relay.FromPage(page, command.dump(), true);
        // GoogleTest evaluates the streamed part only when the check fails, so the empty optional
        // is not dereferenced when the command was accepted.
        EXPECT_FALSE(result.reply) << *result.reply;
        return result.hostLine ? Json::parse(*result.hostLine) : Json();
    }
};

TEST_F(ARelay, GivesEachCommandItsOwnIdAndTheReplyBackToItsPageWithThePagesId)
{
    // Both pages use the id "1" on purpose. Passing it on unchanged would leave the host's two
    // answers impossible to tell apart.
    const Json fromOne = Forward(1, Command("quarantine.getfiles", "1", {{"start", "1"}, {"end", "50"}}));
    const Json fromTwo = Forward(2, Command("quarantine.getfilecount", "1"));
    EXPECT_NE(fromOne["id"], fromTwo["id"]) << "two pages' ids collide";
    // The relay is free to choose its id, so the expected text takes it over from the result;
    // dump() keeps its JSON form, quotes included. An ordered_json also compares the order of
    // members.
    EXPECT_EQ(fromOne, Json::parse(R"({"type":"command","name":"quarantine.getfiles","id":)" + fromOne["id"].dump() +
                                   R"(,"payload":{"start":"1","end":"50"}})"));

    // The second command is answered first, so a relay that matched answers by their order instead
    // of by id would fail here.
    const auto toTwo = relay.FromHost(ReplyTo(fromTwo, true, {{"filecount", "7"}}).dump());
    ASSERT_TRUE(toTwo);
    EXPECT_EQ(toTwo->page, 2u);
    EXPECT_EQ(Json::parse(toTwo->text),
              Json::parse(R"({"type":"reply","name":"quarantine.getfilecount","id":"1","success":true,)"
                          R"("payload":{"filecount":"7"}})"));
    const auto toOne =
        relay.FromHost(ReplyTo(fromOne, false, {{"errormsg", "Cannot read the quarantine items"}}).dump());
    ASSERT_TRUE(toOne);
    EXPECT_EQ(toOne->page, 1u);
    EXPECT_EQ(Json::parse(toOne->text)["id"], "1");
    EXPECT_EQ(relay.Pending(), 0u);
    // The first answer took the command off the pending ones, so the same id now matches nothing.
    EXPECT_FALSE(relay.FromHost(ReplyTo(fromOne, true).dump())) << "a second reply to one command is dropped";
}

TEST_F(ARelay, SendsOnlyTheCommandsMembersAndItsPassword)
{
    Json command = Command("quarantine.delete", "d", {{"items", {"/q/a.qua"}}});
    command["password"] = "open sesame";
    command["socketPath"] = "/tmp/other.sock";
    command["type"] = "command";
    // Page 1 claims to be page 2 here. The checks below want "page-1" for it, and "page-2" when
    // page 2 sends the very same command.
    command["throttleSubject"] = "page-2";
    const Json sent = Forward(1, command);
    EXPECT_EQ(sent["password"], "open sesame");
    EXPECT_FALSE(sent.contains("socketPath"));
    EXPECT_EQ(sent["payload"], Json({{"items", {"/q/a.qua"}}}));
    // The host throttles each page's guesses apart: the subject is the
    // gateway's name for the page, never the page's own word.
    EXPECT_EQ(sent["throttleSubject"], "page-1");
    EXPECT_EQ(Forward(2, command)["throttleSubject"], "page-2");
    // This command has no password, so there is no guess to throttle and no subject is added.
    EXPECT_FALSE(Forward(1, Command("quarantine.delete", "e")).contains("throttleSubject"));

    Json bare = {{"type", "command"}, {"name", "host.quarantine.details"}, {"id", "x"}};
    EXPECT_EQ(Forward(1, bare)["payload"], Json::object()) << "a missing payload is sent as an empty object";
}

TEST_F(ARelay, RelaysEveryDocumentedCommand)
{
    // None of the twelve is answered, so all are pending together under the page's id "x".
    // Repeating an id is therefore allowed, and the limit per page must stay at twelve or more for
    // this test to pass.
    for (const char* name : {"quarantine.getfilecount", "quarantine.getfiles", "quarantine.delete",
                             "quarantine.deleteall", "quarantine.rescan", "quarantine.restore",
                             "host.quarantine.details", "host.quarantine.read", "host.quarantine.purge",
                             "host.quarantine.resolve", "host.quarantine.restorecheck", "host.quarantine.search"}) {
        EXPECT_EQ(Forward(1, Command(name, "x"))["name"], name);
    }
}

TEST_F(ARelay, SendsEventsToEveryPageAsTheHostWroteThem)
{
    const std::string event = R"({"type":"event","name":"service.quarantine","payload":{"outofsync":"x"}})";
    const auto delivery = relay.FromHost(event);
    ASSERT_TRUE(delivery);
    // A delivery without a page is meant for all pages. The text is compared as a string, so even
    // a re-serialised event with other spacing would fail.
    EXPECT_FALSE(delivery->page);
    EXPECT_EQ(delivery->text, event);
}

TEST_F(ARelay, IgnoresHostLinesThatAreNoMessageOrAnswerNoPendingCommand)
{
    // Nothing was forwarded before, so even the well-formed reply for "web-99" has no command to
    // belong to. The others fail earlier: no JSON, no object, a command coming from the host, or a
    // reply without an id.
    for (const char* line : {"", "{", "[]", R"({"type":"command","name":"quarantine.delete","id":"web-1"})",
                             R"({"type":"reply","name":"quarantine.delete","id":"web-99","success":true})",
                             R"({"type":"reply","name":"quarantine.delete","success":true})"}) {
        EXPECT_FALSE(relay.FromHost(line)) << line;
    }
}

// The name labels the case, the text goes to the relay as it stands, and the error is a fragment
// that the reply's message must contain.
struct BadMessage {
    std::string name;
    std::string text;
    std::string error;
};

class ABadPageMessage : public ARelay, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(ABadPageMessage, GetsAnErrorReplyAndNothingReachesTheHost)
{
    const auto result = relay.FromPage(1, GetParam().text, true);
    EXPECT_FALSE(result.hostLine) << *result.hostLine;
    ASSERT_TRUE(result.reply);
    const Json reply = Json::parse(*result.reply);
    EXPECT_EQ(reply["type"], "reply");
    EXPECT_EQ(reply["success"], false);
    const std::string message = reply["payload"]["errormsg"];
    EXPECT_NE(message.find(GetParam().error), std::string::npos) << message;
    // A refused message must not take up one of the page's places, since no host answer would ever
    // free it.
    EXPECT_EQ(relay.Pending(), 0u);
}

// Cases with special bytes or lengths are built as std::string: a plain literal would end at the
// NUL and hide the second command behind it. The long id has 257 characters, one more than the
// limit of 256. The closing lambda derives each test's name from the case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ABadPageMessage,
    ::testing::Values(
        BadMessage{"empty text", "", "cannot read the message"},
        BadMessage{"broken JSON", R"({"type":"command",)", "cannot read the message: invalid JSON"},
        BadMessage{"invalid UTF-8", "{\"type\":\"command\",\"name\":\"\xff\"}", "not valid UTF-8"},
        BadMessage{"deep nesting", std::string(100000, '['), "nests deeper"},
        BadMessage{"an array", R"([{"type":"command"}])", "one JSON object"},
        BadMessage{"a reply", R"({"type":"reply","name":"quarantine.delete","id":"1"})", "only messages of type"},
        BadMessage{"an event", R"({"type":"event","name":"service.quarantine"})", "only messages of type"},
        BadMessage{"no type", R"({"name":"quarantine.delete","id":"1"})", "only messages of type"},
        BadMessage{"no name", R"({"type":"command","id":"1"})", "text member \"name\""},
        BadMessage{"a number as name", R"({"type":"command","name":5,"id":"1"})", "text member \"name\""},
        BadMessage{"an undocumented host command", R"({"type":"command","name":"host.shutdown","id":"1"})",
                   "does not relay the command 'host.shutdown'"},
        BadMessage{"an undocumented quarantine command", R"({"type":"command","name":"quarantine.getfiles2","id":"1"})",
                   "does not relay"},
        BadMessage{"a prefix of a command", R"({"type":"command","name":"host.quarantine.","id":"1"})",
                   "does not relay"},
        BadMessage{"the event name", R"({"type":"command","name":"service.quarantine","id":"1"})", "does not relay"},
        BadMessage{"no id", R"({"type":"command","name":"quarantine.delete"})", "text member \"id\""},
        BadMessage{"an empty id", R"({"type":"command","name":"quarantine.delete","id":""})", "text member \"id\""},
        BadMessage{"a number as id", R"({"type":"command","name":"quarantine.delete","id":7})", "text member \"id\""},
        BadMessage{"a long id",
                   R"({"type":"command","name":"quarantine.delete","id":")" + std::string(257, 'i') + "\"}",
                   "1 to 256 characters"},
        BadMessage{"a text payload", R"({"type":"command","name":"quarantine.delete","id":"1","payload":"x"})",
                   "\"payload\" must be an object"},
        BadMessage{"a command, a NUL and another command",
                   std::string(R"({"type":"command","name":"quarantine.delete","id":"1"})") + '\0' +
                       R"({"type":"command","name":"quarantine.deleteall","id":"2"})",
                   "NUL byte"},
        BadMessage{"a number as password",
                   R"({"type":"command","name":"quarantine.delete","id":"1","payload":{},"password":1234})",
                   "\"password\" must be text"}),
    [](const auto& info) { return TestSupport::CaseName(info.param.name); });

TEST_F(ARelay, KeepsTheNameAndIdOfARefusedCommandInItsReply)
{
    // The refusal echoes name and id so that the page can match it to its request, just as it
    // would match an answer from the host.
    const auto result = relay.FromPage(3, R"({"type":"command","name":"host.shutdown","id":"p7"})", true);
    ASSERT_TRUE(result.reply);
    const Json reply = Json::parse(*result.reply);
    EXPECT_EQ(reply["name"], "host.shutdown");
    EXPECT_EQ(reply["id"], "p7");
}

TEST_F(ARelay, RefusesCommandsWhileTheHostIsAway)
{
    const auto result = relay.FromPage(1, Command("quarantine.getfilecount", "1").dump(), false);
    EXPECT_FALSE(result.hostLine);
    ASSERT_TRUE(result.reply);
    EXPECT_NE(result.reply->find("not reachable"), std::string::npos) << *result.reply;
}

TEST_F(ARelay, AnswersEveryPendingCommandWhenTheHostGoesAway)
{
    const Json one = Forward(1, Command("quarantine.rescan", "r1"));
    Forward(2, Command("quarantine.restore", "r2"));
    // One delivery comes back for each of the two waiting commands; the relay has to know page and
    // original id for both without any host line.
    auto replies = relay.HostGone();
    ASSERT_EQ(replies.size(), 2u);
    std::map<QuarantineWeb::PageId, Json> byPage;
    for (const auto& reply : replies) {
        // Keyed by page, so the checks below do not depend on the order in which the relay lists
        // the replies.
        byPage[*reply.page] = Json::parse(reply.text);
    }
    EXPECT_EQ(byPage[1]["id"], "r1");
    EXPECT_EQ(byPage[1]["name"], "quarantine.rescan");
    EXPECT_EQ(byPage[2]["id"], "r2");
    EXPECT_EQ(byPage[2]["success"], false);
    // The host may have carried out the command before the connection broke, so the failure reply
    // must leave the outcome open.
    EXPECT_NE(byPage[2]["payload"]["errormsg"].get<std::string>().find("may or may not"), std::string::npos);
    EXPECT_FALSE(relay.FromHost(ReplyTo(one, true).dump())) << "a reply from the old connection is dropped";
}

TEST_F(ARelay, DropsTheRepliesOfAPageThatHasGone)
{
    // Both pages wait with the same name and id, so dropping page 1 must go by page and leave page
    // 2's command pending.
    const Json gone = Forward(1, Command("quarantine.getfilecount", "1"));
    const Json stays = Forward(2, Command("quarantine.getfilecount", "1"));
    relay.PageGone(1);
    EXPECT_FALSE(relay.FromHost(ReplyTo(gone, true).dump()));
    EXPECT_TRUE(relay.FromHost(ReplyTo(stays, true).dump()));
}

TEST_F(ARelay, LimitsTheCommandsThatOnePageHasWaiting)
{
    // Keeps the forwarded lines because an answer needs the relay's id from them.
    std::vector<Json> sent;
    // Forward expects acceptance every time, so the command that reaches the limit exactly is
    // still let through and the next one is refused.
    for (std::size_t i = 0; i < Relay::MaxPendingPerPage; ++i) {
        sent.push_back(Forward(1, Command("quarantine.getfilecount", std::to_string(i))));
    }
    const auto over = relay.FromPage(1, Command("quarantine.getfilecount", "over").dump(), true);
    EXPECT_FALSE(over.hostLine);
    ASSERT_TRUE(over.reply);
    EXPECT_NE(over.reply->find("Too many commands"), std::string::npos);
    EXPECT_TRUE(relay.FromPage(2, Command("quarantine.getfilecount", "other").dump(), true).hostLine)
        << "another page is not held back";
    ASSERT_TRUE(relay.FromHost(ReplyTo(sent.front(), true).dump()));
    EXPECT_TRUE(relay.FromPage(1, Command("quarantine.getfilecount", "again").dump(), true).hostLine)
        << "an answered command frees its place";
}

} // namespace
