/*
 * Feeds single lines of text to LineHandler and examines the verdict that comes back. A verdict
 * carries either a finished error reply for the client or a parsed command together with its
 * handler, which the caller has to invoke; Handle itself runs nothing. Refusals must give the
 * reason and repeat as much of the command's name and id as could be read. Further tests cover
 * passwords and throttle subjects, where the verdict also depends on the command's protection and
 * on what the peer may do.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "LineHandler.h"
#include "Pelgrin/MessageBus.h"
#include "support/CaseName.h"

namespace {

using BusHost::LineHandler;
using BusHost::LineVerdict;

// Wraps the number 1 in one object per level: Nested(2) gives {"a":{"a":1}}.
std::string Nested(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += "{\"a\":";
    }
    text += "1";
    for (int i = 0; i < levels; ++i) {
        text += "}";
    }
    return text;
}

// A command object whose payload nests so that the whole line has `levels` levels.
std::string CommandNestedTo(int levels)
{
    // The command object itself is one level, so the payload gets one fewer: 65 levels are the
    // outer object plus Nested(64).
    return R"({"type":"command","name":"quarantine.getfilecount","id":"deep","payload":)" + Nested(levels - 1) + "}";
}

class ALineHandler : public ::testing::Test {
protected:
    std::shared_ptr<Nimbex::Utilities::MessageBus> bus = std::make_shared<Nimbex::Utilities::MessageBus>();
    int handlerCalls = 0;
    // Knows a single command and returns an empty handler for other names, which Handle answers
    // with "Unknown command". No protection callback is given here.
    LineHandler handler{bus, [this](const std::wstring& name) -> LineHandler::CommandHandler {
                            if (name != L"quarantine.getfilecount") {
                                return {};
                            }
                            return [this](std::shared_ptr<IMessage>) { ++handlerCalls; };
                        }};
};

struct RefusedLine {
    const char* what;
    // A std::string with its own length, since some lines contain a NUL that would end a C string
    // early.
    std::string line;
    std::string reasonPart; // must appear in "payload.errormsg"
    std::string name;       // expected in the reply
    std::string id;
};

class ARefusedLine : public ALineHandler, public ::testing::WithParamInterface<RefusedLine> {};

TEST_P(ARefusedLine, GetsAnErrorReplyWithItsReasonAndWhatCouldBeReadOfItsNameAndId)
{
    const auto& c = GetParam();
    const LineVerdict verdict = handler.Handle(c.line, 7);

    ASSERT_FALSE(verdict.Dispatch()) << c.what;
    // Parsing also proves that the reply is valid JSON even when the line was not.
    const auto reply = nlohmann::ordered_json::parse(verdict.errorReply);
    EXPECT_EQ(reply.at("type"), "reply") << c.what;
    EXPECT_EQ(reply.at("success"), false) << c.what;
    EXPECT_EQ(reply.at("name"), c.name) << c.what;
    EXPECT_EQ(reply.at("id"), c.id) << c.what;
    EXPECT_NE(reply.at("payload").at("errormsg").get<std::string>().find(c.reasonPart), std::string::npos)
        << c.what << ": " << reply.dump();
    // Messages are separated by newlines, so one inside a reply would split it in two.
    EXPECT_EQ(verdict.errorReply.find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(handlerCalls, 0);
}

// Shows how much survives of each kind of bad line. The truncated one still gives its name and id,
// since both were complete before the break, and so does the one that is 65 levels deep. The line
// with a broken UTF-8 byte gives neither, though its name had begun. A command without a name
// still gets its id back.
INSTANTIATE_TEST_SUITE_P(
    EveryKindOfGarbage, ARefusedLine,
    ::testing::Values(RefusedLine{"invalid UTF-8", "{\"type\":\"command\",\"name\":\"x\xff\"}", "UTF-8", "", ""},
                      RefusedLine{"truncated JSON", R"({"type":"command","name":"quarantine.getfilecount","id":"c1",)",
                                  "not valid JSON", "quarantine.getfilecount", "c1"},
                      RefusedLine{"not JSON at all", "hello", "not valid JSON", "", ""},
                      RefusedLine{"100000 levels deep", std::string(100000, '['), "nested deeper than 64", "", ""},
                      RefusedLine{"one level too deep", CommandNestedTo(65), "nested deeper than 64",
                                  "quarantine.getfilecount", "deep"},
                      RefusedLine{"an event", R"({"type":"event","name":"service.quarantine","id":"e1"})",
                                  "Invalid command", "service.quarantine", "e1"},
                      RefusedLine{"an array", "[1,2,3]", "Invalid command", "", ""},
                      RefusedLine{"a command without a name", R"({"type":"command","id":"n1"})", "Invalid command", "",
                                  "n1"},
                      RefusedLine{"an unknown command", R"({"type":"command","name":"quarantine.nothing","id":"u1"})",
                                  "Unknown command: quarantine.nothing", "quarantine.nothing", "u1"}),
    [](const auto& info) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "not JSON at all" becomes
        // not_JSON_at_all. The cast matters because isalnum is undefined for negative char values.
        for (const char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// The parser stops at a NUL as at the end of the text: what precedes it must
// not run, nor what follows it.
INSTANTIATE_TEST_SUITE_P(
    LinesWithANul, ARefusedLine,
    ::testing::Values(
        RefusedLine{"a command, a NUL and garbage",
                    std::string(R"({"type":"command","name":"quarantine.getfilecount","id":"z1"})") + '\0' + "garbage",
                    "NUL byte", "quarantine.getfilecount", "z1"},
        RefusedLine{"two commands joined by a NUL",
                    std::string(R"({"type":"command","name":"quarantine.getfilecount","id":"z2"})") + '\0' +
                        R"({"type":"command","name":"quarantine.getfilecount","id":"z3"})",
                    "NUL byte", "quarantine.getfilecount", "z2"},
        RefusedLine{"a command that ends in a NUL",
                    std::string(R"({"type":"command","name":"quarantine.getfilecount","id":"z4"})") + '\0', "NUL byte",
                    "quarantine.getfilecount", "z4"},
        RefusedLine{"a raw NUL in a text",
                    std::string(R"({"type":"command","name":"quarantine.getfilecount","id":"z5)") + '\0' + R"("})",
                    "not valid JSON", "quarantine.getfilecount", ""}),
    [](const auto& info) { return TestSupport::CaseName(info.param.what); });

TEST_F(ALineHandler, HandsAKnownCommandToItsHandlerWithoutRunningIt)
{
    const LineVerdict verdict =
        handler.Handle(R"({"type":"command","name":"quarantine.getfilecount","id":"g1","payload":{}})", 7);

    ASSERT_TRUE(verdict.Dispatch());
    EXPECT_EQ(verdict.command->GetName(), L"quarantine.getfilecount");
    EXPECT_EQ(verdict.command->GetId(), L"g1");
    EXPECT_EQ(verdict.id, L"g1");
    EXPECT_FALSE(verdict.carriesPassword);
    EXPECT_EQ(handlerCalls, 0);
    // Dispatching is the caller's step: the count goes from 0 to 1 only with this call.
    verdict.handler(verdict.command);
    EXPECT_EQ(handlerCalls, 1);
}

TEST_F(ALineHandler, AcceptsTheDeepestNestingAllowed)
{
    // The boundary from the accepted side; the refused line with 65 levels is the first one beyond
    // it.
    EXPECT_TRUE(handler.Handle(CommandNestedTo(LineHandler::MaxDepth), 7).Dispatch());
}

TEST_F(ALineHandler, NotesATopLevelPasswordButNotOneInThePayload)
{
    EXPECT_TRUE(handler.Handle(R"({"type":"command","name":"quarantine.getfilecount","password":"secret"})", 7)
                    .carriesPassword);
    EXPECT_FALSE(handler.Handle(R"({"type":"command","name":"quarantine.getfilecount","payload":{"password":"x"}})", 7)
                     .carriesPassword);
}

TEST(ALineHandlerWithProtection, CallsAPasswordAGuessOnlyWhenItsCommandIsProtected)
{
    const auto bus = std::make_shared<Nimbex::Utilities::MessageBus>();
    // Accepts each name as a known command, so the cases differ only in protection and in where
    // the password stands. The last callback declares quarantine.delete alone protected.
    const LineHandler handler(
        bus, [](const std::wstring&) -> LineHandler::CommandHandler { return [](std::shared_ptr<IMessage>) {}; },
        [](const std::wstring& name) { return name == L"quarantine.delete"; });
    struct Case {
        const char* line;
        bool guess;
    };
    const Case cases[] = {
        {R"({"type":"command","name":"quarantine.delete","password":"x"})", true},
        {R"({"type":"command","name":"quarantine.delete"})", false},
        {R"({"type":"command","name":"quarantine.delete","payload":{"password":"x"}})", false},
        // A password on an unprotected command is never checked: its success proves nothing.
        {R"({"type":"command","name":"quarantine.getfilecount","password":"x"})", false},
    };
    for (const auto& c : cases) {
        // A guess needs both a top-level password and a protected command; carriesPassword in the
        // test above needs only the first.
        EXPECT_EQ(handler.Handle(c.line, 7).guess, c.guess) << c.line;
    }
}

TEST_F(ALineHandler, TakesAThrottleSubjectOnlyFromAPeerThatMayNameOneAndNeverHandsItOn)
{
    const std::string line =
        R"({"type":"command","name":"quarantine.getfilecount","id":"s1","password":"x","throttleSubject":"page-7"})";
    // The third argument says whether this peer may name a subject. The same line is handled again
    // below without that right, to show that it is still dispatched but loses its subject.
    const LineVerdict trusted = handler.Handle(line, 7, true);
    ASSERT_TRUE(trusted.Dispatch());
    EXPECT_EQ(trusted.subject, "page-7");
    EXPECT_FALSE(trusted.subjectIgnored);

    const LineVerdict other = handler.Handle(line, 7, false);
    ASSERT_TRUE(other.Dispatch());
    EXPECT_EQ(other.subject, "");
    EXPECT_TRUE(other.subjectIgnored);

    for (const auto* verdict : {&trusted, &other}) {
        EXPECT_EQ(verdict->command->GetValue(L"throttleSubject"), L"");
        EXPECT_EQ(verdict->command->GetValue(L"password"), L"x") << "the password is the plug-in's to check";
    }
    // Without the key the subject is empty but nothing is flagged, so subjectIgnored tells a
    // dropped subject from an absent one.
    const LineVerdict none = handler.Handle(R"({"type":"command","name":"quarantine.getfilecount"})", 7, true);
    EXPECT_EQ(none.subject, "");
    EXPECT_FALSE(none.subjectIgnored);
}

TEST_F(ALineHandler, RefusesAMalformedSubjectFromThePeerThatMayNameOne)
{
    const std::string head = R"({"type":"command","name":"quarantine.getfilecount","id":"s2","throttleSubject":)";
    // A number, an empty text, null, an array and a text one byte over the limit: each is valid
    // JSON but no valid subject.
    for (const std::string& value : {std::string("7"), std::string("\"\""), std::string("null"), std::string("[\"a\"]"),
                                     "\"" + std::string(LineHandler::MaxSubjectBytes + 1, 'a') + "\""}) {
        const LineVerdict verdict = handler.Handle(head + value + "}", 7, true);
        EXPECT_FALSE(verdict.Dispatch()) << value;
        EXPECT_NE(verdict.errorReply.find("throttleSubject"), std::string::npos) << verdict.errorReply;
        // Anyone else's is dropped unread, whatever it holds.
        EXPECT_TRUE(handler.Handle(head + value + "}", 7, false).Dispatch()) << value;
    }
    // Exactly MaxSubjectBytes is still accepted and comes through uncut.
    EXPECT_EQ(handler.Handle(head + "\"" + std::string(LineHandler::MaxSubjectBytes, 'a') + "\"}", 7, true).subject,
              std::string(LineHandler::MaxSubjectBytes, 'a'));
    EXPECT_EQ(handlerCalls, 0);
}

TEST_F(ALineHandler, RepliesToAnOverlongLineWithTheLimit)
{
    // 1 << 20 is 1048576, the number the client must find in the reason. The call takes only the
    // limit, so the reply cannot repeat a name or id from the line.
    const auto reply = nlohmann::json::parse(LineHandler::OverlongLineReply(1 << 20));
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_NE(reply.at("payload").at("errormsg").get<std::string>().find("1048576"), std::string::npos);
}

} // namespace
