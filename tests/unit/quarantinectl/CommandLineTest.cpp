#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "support/CaseName.h"

using namespace QuarantineCtl;

namespace {

using Args = std::vector<std::string>;

struct Accepted {
    Args arguments;
    Verb verb;
    std::vector<std::string> ids;
    std::vector<std::string> files;
};

std::ostream& operator<<(std::ostream& out, const Accepted& c)
{
    for (const auto& a : c.arguments) {
        out << a << ' ';
    }
    return out;
}

class ACommandLine : public testing::TestWithParam<Accepted> {};

TEST_P(ACommandLine, NamesTheCommandAndItsOperands)
{
    const auto invocation = ParseCommandLine(GetParam().arguments);
    EXPECT_EQ(invocation.verb, GetParam().verb);
    EXPECT_EQ(invocation.ids, GetParam().ids);
    EXPECT_EQ(invocation.files, GetParam().files);
    EXPECT_FALSE(invocation.help);
}

INSTANTIATE_TEST_SUITE_P(
    EachCommand, ACommandLine,
    testing::Values(
        Accepted{{"count"}, Verb::Count, {}, {}}, Accepted{{"list"}, Verb::List, {}, {}},
        Accepted{{"delete", "/q/a.qua", "/q/b.qua"}, Verb::Delete, {"/q/a.qua", "/q/b.qua"}, {}},
        Accepted{{"delete-all"}, Verb::DeleteAll, {}, {}},
        Accepted{{"delete-all", "--keep", "/q/a.qua", "/q/b.qua"}, Verb::DeleteAll, {"/q/a.qua", "/q/b.qua"}, {}},
        Accepted{
            {"delete-all", "--keep=/q/a.qua", "--keep", "/q/b.qua"}, Verb::DeleteAll, {"/q/a.qua", "/q/b.qua"}, {}},
        Accepted{{"rescan", "/q/a.qua"}, Verb::Rescan, {"/q/a.qua"}, {}},
        Accepted{{"restore", "/q/a.qua"}, Verb::Restore, {"/q/a.qua"}, {}},
        Accepted{{"restore", "--", "-odd.qua"}, Verb::Restore, {"-odd.qua"}, {}},
        Accepted{{"watch"}, Verb::Watch, {}, {}},
        Accepted{{"add", "x", "y", "--threat", "T"}, Verb::Add, {}, {"x", "y"}},
        Accepted{{"send", "{}"}, Verb::Send, {}, {}}),
    [](const auto& info) { return TestSupport::CaseName(info.param.arguments); });

TEST(AListCommand, DefaultsToTheFirstFiftyAndTakesNormalisedPositions)
{
    const auto defaults = ParseCommandLine({"list"});
    EXPECT_EQ(defaults.start, "1");
    EXPECT_EQ(defaults.end, "50");
    EXPECT_FALSE(defaults.json);

    const auto chosen = ParseCommandLine({"list", "--start", "007", "--end=4294967295", "--json"});
    EXPECT_EQ(chosen.start, "7");
    EXPECT_EQ(chosen.end, "4294967295");
    EXPECT_TRUE(chosen.json);
}

TEST(TheGlobalOptions, AreTakenBeforeAndAfterTheCommand)
{
    const auto invocation = ParseCommandLine(
        {"--socket", "/run/s.sock", "delete", "/q/a.qua", "--password-file=/p", "--settings", "/etc/c.json"});
    EXPECT_EQ(invocation.global.socketPath, "/run/s.sock");
    EXPECT_EQ(invocation.global.passwordFile, "/p");
    EXPECT_EQ(invocation.global.settingsFile, "/etc/c.json");
    EXPECT_EQ(invocation.ids, std::vector<std::string>{"/q/a.qua"});
}

TEST(AnAddCommand, TakesTheThreatAndTheFolder)
{
    const auto invocation = ParseCommandLine({"add", "--quarantine", "/q", "f", "--threat=EICAR"});
    EXPECT_EQ(invocation.quarantineDirectory, "/q");
    EXPECT_EQ(invocation.threat, "EICAR");
    EXPECT_EQ(invocation.files, std::vector<std::string>{"f"});
}

TEST(TheHelpOption, AsksForTheToolsOrTheCommandsHelpEvenWithMissingOperands)
{
    EXPECT_TRUE(ParseCommandLine({"--help"}).help);
    const auto forDelete = ParseCommandLine({"delete", "--help"});
    EXPECT_TRUE(forDelete.help);
    EXPECT_EQ(forDelete.verb, Verb::Delete);
    EXPECT_NE(HelpText(Verb::Delete).find("usage: quarantinectl delete ID..."), std::string::npos);
    for (const auto* name : {"count", "list", "delete", "delete-all", "rescan", "restore", "watch", "add", "send"}) {
        const auto verb = ParseCommandLine({name, "-h"}).verb;
        EXPECT_EQ(VerbName(verb), name);
        EXPECT_NE(HelpText(Verb::None).find(std::string("  ") + name), std::string::npos) << name;
        EXPECT_EQ(HelpText(verb).rfind(std::string("usage: quarantinectl ") + name, 0), 0u) << name;
    }
}

TEST(TheProtectedCommands, AreTheFourThatChangeTheQuarantine)
{
    for (const auto verb : {Verb::Delete, Verb::DeleteAll, Verb::Rescan, Verb::Restore}) {
        EXPECT_TRUE(IsProtected(verb)) << VerbName(verb);
    }
    for (const auto verb : {Verb::Count, Verb::List, Verb::Watch, Verb::Add, Verb::Send}) {
        EXPECT_FALSE(IsProtected(verb)) << VerbName(verb);
    }
}

class AWrongCommandLine : public testing::TestWithParam<Args> {};

TEST_P(AWrongCommandLine, IsAUsageError)
{
    EXPECT_THROW(ParseCommandLine(GetParam()), UsageError);
}

INSTANTIATE_TEST_SUITE_P(EachMistake, AWrongCommandLine,
                         testing::Values(Args{}, Args{"frobnicate"}, Args{"--verbose", "count"}, Args{"count", "extra"},
                                         Args{"count", "--json"}, Args{"list", "--start"}, Args{"list", "--start", "0"},
                                         Args{"list", "--start", "-1"}, Args{"list", "--end", "+5"},
                                         Args{"list", "--end", "5x"}, Args{"list", "--end", "4294967296"},
                                         Args{"list", "--start", "9", "--end", "3"}, Args{"list", "--json=yes"},
                                         Args{"delete"}, Args{"rescan"}, Args{"restore"},
                                         Args{"delete-all", "/q/a.qua"}, Args{"delete-all", "--keep"},
                                         Args{"watch", "now"}, Args{"add"}, Args{"add", "f", "--threat"}, Args{"send"},
                                         Args{"send", "{}", "{}"}, Args{"delete", "/q/a.qua", "--keep", "/q/b.qua"},
                                         Args{"count", "--socket"}),
                         [](const auto& info) { return TestSupport::CaseName(info.param); });

} // namespace
