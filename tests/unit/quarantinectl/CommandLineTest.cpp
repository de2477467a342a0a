/*
 * Checks how quarantinectl's arguments become an invocation, without running a command. Tables of
 * argument lists go through ParseCommandLine: accepted ones are compared by verb, ids and files,
 * and wrong ones must throw UsageError. Separate tests cover the options a command takes and the
 * parsers for times, ages and sizes, which are also called directly with fixed inputs. The last
 * tests tie the verbs to their names, their help texts and the question whether they are
 * protected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "support/CaseName.h"

using namespace QuarantineCtl;

namespace {

using Args = std::vector<std::string>;

// One row of the table of accepted lines. The rows are filled by position, so a change in the
// order of the fields changes what every row means.
struct Accepted {
    Args arguments;
    Verb verb;
    std::vector<std::string> ids;
    std::vector<std::string> files;
};

// GoogleTest prints a failing parameter through this operator, which it finds because it stands in
// the same namespace as Accepted. Without it the report would show the raw bytes of the struct.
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
    // Help lets a line pass even when operands are missing, so a row must not count as accepted
    // for that reason.
    EXPECT_FALSE(invocation.help);
}

// Only add fills files; the other commands put their operands into ids. For delete-all, ids holds
// the items named with --keep: the first follows the option, later ones may follow bare or with
// another --keep, but a bare id without --keep is an error, as EachMistake shows. After "--" a
// leading dash no longer makes an option, so "-odd.qua" is an id. The lambda names each test from
// its arguments, and GoogleTest demands names that are unique within the suite.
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
        Accepted{{"send", "{}"}, Verb::Send, {}, {}},
        Accepted{{"show", "abcdef", "/q/b.qua"}, Verb::Show, {"abcdef", "/q/b.qua"}, {}},
        Accepted{{"export", "abcdef", "--to", "x.zip"}, Verb::Export, {"abcdef"}, {}},
        Accepted{{"export", "abcdef", "/q/b.qua", "--legacy-zip", "--to", "x.zip"},
                 Verb::Export,
                 {"abcdef", "/q/b.qua"},
                 {}},
        Accepted{{"restore", "abcdef", "--to=/tmp"}, Verb::Restore, {"abcdef"}, {}},
        Accepted{{"purge", "--older-than", "30d"}, Verb::Purge, {}, {}}),
    [](const auto& info) { return TestSupport::CaseName(info.param.arguments); });

TEST(AListCommand, DefaultsToTheFirstFiftyAndTakesNormalisedPositions)
{
    const auto defaults = ParseCommandLine({"list"});
    EXPECT_EQ(defaults.start, "1");
    EXPECT_EQ(defaults.end, "50");
    EXPECT_FALSE(defaults.global.json);
    EXPECT_FALSE(defaults.all);

    // Positions stay text but lose leading zeros, so "007" becomes "7". 4294967295 is 2^32 - 1,
    // the highest end taken; one more is refused in EachMistake.
    const auto chosen = ParseCommandLine({"list", "--start", "007", "--end=4294967295", "--json"});
    EXPECT_EQ(chosen.start, "7");
    EXPECT_EQ(chosen.end, "4294967295");
    EXPECT_TRUE(chosen.global.json);
    EXPECT_TRUE(ParseCommandLine({"list", "--all"}).all);
}

TEST(AListCommand, TakesFiltersAndAnOrder)
{
    const auto plain = ParseCommandLine({"list"});
    EXPECT_FALSE(plain.grep || plain.threat || plain.clean || plain.type || plain.since || plain.until);
    EXPECT_EQ(plain.sort, "time");
    EXPECT_FALSE(plain.reverse);

    // Values may follow an option as the next argument or after "=". The end time has an offset:
    // 01:30:00.25 at +01:30 is 00:00:00.25 UTC on 2 January, and the fraction is dropped, which
    // leaves exactly one day after the start.
    const auto chosen = ParseCommandLine({"list", "--grep", "Report", "--threat=Trojan", "--not-clean", "--type",
                                          "mail", "--since", "2027-01-01T00:00:00Z", "--until",
                                          "2027-01-02T01:30:00.25+01:30", "--sort", "size", "--reverse"});
    EXPECT_EQ(chosen.grep, "Report");
    EXPECT_EQ(chosen.threat, "Trojan");
    EXPECT_EQ(chosen.clean, false);
    EXPECT_EQ(chosen.type, "mail");
    EXPECT_EQ(chosen.since, 1798761600);
    EXPECT_EQ(chosen.until, 1798761600 + 86400);
    EXPECT_EQ(chosen.sort, "size");
    EXPECT_TRUE(chosen.reverse);
    // Both --clean and --not-clean set the one member clean. Giving the same one twice is
    // harmless, while giving both is a usage error.
    EXPECT_EQ(ParseCommandLine({"list", "--clean", "--clean"}).clean, true);
}

TEST(AListCommand, TakesTimesInRfc3339OrAsAnAgeBeforeNow)
{
    constexpr std::int64_t now = 1798761600; // 2027-01-01T00:00:00Z
    // Ages count back from the now passed in, which keeps the results independent of the clock. A
    // bare number means days, so "3" is now - 259200, and a year is 365 days. Offsets are taken
    // off to reach UTC: 19:00 at -05:00 on 31 December is midnight on 1 January. A fraction is
    // cut, not rounded, so .999 adds nothing.
    const struct {
        std::string text;
        std::int64_t seconds;
    } cases[] = {
        {"2027-01-01T00:00:00Z", now},
        {"2027-01-01t00:00:00z", now},
        {"2027-01-01 02:00:00+02:00", now},
        {"2026-12-31T19:00:00-05:00", now},
        {"2024-02-29T12:00:00.999Z", 1709208000},
        {"1970-01-01T00:00:00Z", 0},
        {"90s", now - 90},
        {"2h", now - 7200},
        {"7d", now - 7 * 86400},
        {"1w", now - 7 * 86400},
        {"1y", now - 365 * 86400},
        {"3", now - 3 * 86400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTime("--since", c.text, now), c.seconds) << c.text;
    }
    // Each text breaks one rule: 2027 has no 29 February, hours end at 23, a date needs a time, a
    // time needs a zone, the offset needs its colon, and q is no unit.
    for (const std::string bad : {"yesterday", "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2027-01-01T24:00:00Z",
                                  "2027-01-01", "2027-01-01T00:00:00", "2027-01-01T00:00:00+0100", "5q"}) {
        EXPECT_THROW(ParseTime("--since", bad, now), UsageError) << bad;
    }
}

TEST(TheGlobalOptions, AreTakenBeforeAndAfterTheCommand)
{
    const auto invocation = ParseCommandLine(
        {"--socket", "/run/s.sock", "delete", "/q/a.qua", "--password-file=/p", "--settings", "/etc/c.json"});
    EXPECT_EQ(invocation.global.socketPath, "/run/s.sock");
    EXPECT_EQ(invocation.global.passwordFile, "/p");
    EXPECT_EQ(invocation.global.settingsFile, "/etc/c.json");
    EXPECT_EQ(invocation.ids, std::vector<std::string>{"/q/a.qua"});
    // The default, since this line sets no timeout. Zero is a valid value below, while negative
    // and fractional ones are refused in EachMistake.
    EXPECT_EQ(invocation.global.timeout, 30u);
    EXPECT_FALSE(invocation.global.json);

    const auto typed = ParseCommandLine({"--json", "count", "--timeout", "0"});
    EXPECT_TRUE(typed.global.json);
    EXPECT_EQ(typed.global.timeout, 0u);
    // Needs no command, although an empty argument list is an error.
    EXPECT_TRUE(ParseCommandLine({"--version"}).version);
}

TEST(APurgeCommand, TakesAgesInDaysAndSizesInPowersOf1024)
{
    // ParseAge gives a length in days, unlike ParseTime, which gives a point in seconds since
    // 1970. Here m is minutes: 90 of the 1440 in a day are 0.0625.
    const struct {
        std::string age;
        double days;
    } ages[] = {{"30", 30},      {"30d", 30},   {"2w", 14},      {"12h", 0.5},
                {"90m", 0.0625}, {"1.5d", 1.5}, {"43200s", 0.5}, {"1y", 365}};
    for (const auto& c : ages) {
        EXPECT_DOUBLE_EQ(ParseAge("--older-than", c.age), c.days) << c.age;
    }
    // K, M, G and T are steps of 1024, and the longer forms GiB and gb mean the same as G, so
    // "2gb" is 2 * 2^30. A bare number or B counts bytes.
    const struct {
        std::string size;
        std::uint64_t bytes;
    } sizes[] = {{"4096", 4096},       {"64K", 65536},      {"500M", 500ull << 20}, {"1G", 1ull << 30},
                 {"1GiB", 1ull << 30}, {"2gb", 2ull << 30}, {"1T", 1ull << 40},     {"10B", 10}};
    for (const auto& c : sizes) {
        EXPECT_EQ(ParseSize("--max-total", c.size), c.bytes) << c.size;
    }
    const auto purge = ParseCommandLine({"purge", "--max-total=1G", "--dry-run"});
    EXPECT_EQ(purge.maxTotalBytes, 1ull << 30);
    EXPECT_TRUE(purge.dryRun);
    // One limit is enough for a purge, and the other stays unset. With neither, the command is
    // refused.
    EXPECT_FALSE(purge.olderThanDays);
}

TEST(AnAddCommand, TakesTheThreatAndTheFolder)
{
    const auto invocation = ParseCommandLine({"add", "--quarantine", "/q", "f", "--threat=EICAR"});
    EXPECT_EQ(invocation.quarantineDirectory, "/q");
    EXPECT_EQ(invocation.threat, "EICAR");
    EXPECT_EQ(invocation.files, std::vector<std::string>{"f"});
    // clamd's form takes the file and the threat from the environment alone.
    const auto fromClamd = ParseCommandLine({"add", "--from-clamd", "--quarantine", "/q"});
    EXPECT_TRUE(fromClamd.fromClamd);
    EXPECT_TRUE(fromClamd.files.empty());
    EXPECT_FALSE(ParseCommandLine({"add", "f"}).fromClamd);
}

TEST(TheHelpOption, AsksForTheToolsOrTheCommandsHelpEvenWithMissingOperands)
{
    EXPECT_TRUE(ParseCommandLine({"--help"}).help);
    const auto forDelete = ParseCommandLine({"delete", "--help"});
    EXPECT_TRUE(forDelete.help);
    EXPECT_EQ(forDelete.verb, Verb::Delete);
    EXPECT_NE(HelpText(Verb::Delete).find("usage: quarantinectl delete ID..."), std::string::npos);
    // A new command belongs in this list as well: it ties the name typed to the verb, to an
    // indented entry in the general help and to the command's own usage line.
    for (const auto* name : {"count", "list", "show", "delete", "delete-all", "rescan", "restore", "export", "purge",
                             "damaged", "watch", "add", "send"}) {
        const auto verb = ParseCommandLine({name, "-h"}).verb;
        EXPECT_EQ(VerbName(verb), name);
        EXPECT_NE(HelpText(Verb::None).find(std::string("  ") + name), std::string::npos) << name;
        // A search backwards from position 0 can match only at the start, so the help must begin
        // with the usage line.
        EXPECT_EQ(HelpText(verb).rfind(std::string("usage: quarantinectl ") + name, 0), 0u) << name;
    }
}

// Together the two loops name the same thirteen commands as the help test. A new verb has to be
// put in one of them, or nothing here checks whether it is protected.
TEST(TheProtectedCommands, AreThoseThatChangeTheQuarantineOrReadContent)
{
    for (const auto verb :
         {Verb::Delete, Verb::DeleteAll, Verb::Rescan, Verb::Restore, Verb::Export, Verb::Purge, Verb::Damaged}) {
        EXPECT_TRUE(IsProtected(verb)) << VerbName(verb);
    }
    for (const auto verb : {Verb::Count, Verb::List, Verb::Show, Verb::Watch, Verb::Add, Verb::Send}) {
        EXPECT_FALSE(IsProtected(verb)) << VerbName(verb);
    }
}

// A fixture of its own, because a parameterised fixture has one parameter type and these rows have
// no expected result to carry.
class AWrongCommandLine : public testing::TestWithParam<Args> {};

TEST_P(AWrongCommandLine, IsAUsageError)
{
    EXPECT_THROW(ParseCommandLine(GetParam()), UsageError);
}

// Many rows sit just beside an accepted one: 4294967296 is one past the highest position, export
// lacks either its id or its --to, and --all clashes with even one position. Flags take no value,
// so --json=yes fails. An option of another command is refused too, such as --grep for count, and
// so are ranges that run backwards, such as start 9 with end 3.
INSTANTIATE_TEST_SUITE_P(
    EachMistake, AWrongCommandLine,
    testing::Values(Args{}, Args{"frobnicate"}, Args{"--verbose", "count"}, Args{"count", "extra"},
                    Args{"count", "--json=yes"}, Args{"count", "--timeout", "-1"}, Args{"count", "--timeout", "1.5"},
                    Args{"show"}, Args{"export", "abcdef"}, Args{"export", "--to", "x.zip"},
                    Args{"export", "abcdef", "--to", "x.zip", "--password="}, Args{"purge"},
                    Args{"purge", "--older-than", "soon"}, Args{"purge", "--older-than", "3x"},
                    Args{"purge", "--max-total", "0"}, Args{"purge", "--max-total", "1X"},
                    Args{"purge", "--max-total", "-1"}, Args{"list", "--to", "x"},
                    Args{"delete", "abcdef", "--to", "/tmp"}, Args{"list", "--start"}, Args{"list", "--start", "0"},
                    Args{"list", "--start", "-1"}, Args{"list", "--end", "+5"}, Args{"list", "--end", "5x"},
                    Args{"list", "--end", "4294967296"}, Args{"list", "--start", "9", "--end", "3"},
                    Args{"list", "--all", "--start", "2"}, Args{"list", "--end=9", "--all"}, Args{"list", "--json=yes"},
                    Args{"list", "--clean", "--not-clean"}, Args{"list", "--sort", "date"}, Args{"list", "--sort"},
                    Args{"list", "--type", "folder"}, Args{"list", "--reverse=yes"}, Args{"list", "--since", "soon"},
                    Args{"list", "--since", "2027-01-02T00:00:00Z", "--until", "2027-01-01T00:00:00Z"},
                    Args{"count", "--grep", "x"}, Args{"delete"}, Args{"rescan"}, Args{"restore"},
                    Args{"restore", "abcdef", "--remove"}, Args{"delete-all", "/q/a.qua"}, Args{"damaged", "/q/a.qua"},
                    Args{"delete-all", "--keep"}, Args{"watch", "now"}, Args{"add"}, Args{"add", "f", "--threat"},
                    Args{"add", "--from-clamd", "f"}, Args{"add", "--from-clamd", "--threat", "T"},
                    Args{"add", "--from-clamd=1"}, Args{"send"}, Args{"send", "{}", "{}"},
                    Args{"delete", "/q/a.qua", "--keep", "/q/b.qua"}, Args{"count", "--socket"}),
    [](const auto& info) { return TestSupport::CaseName(info.param); });

} // namespace
