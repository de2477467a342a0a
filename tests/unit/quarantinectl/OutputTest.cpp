/*
 * Compares the text that quarantinectl shows with exact strings: the item table, the details of
 * one item, times, escaped names and the lines for events. Most tests build JSON like the host's,
 * pass it to a formatter and check the whole result, so a changed space or label fails them. Two
 * tests need care with order: one switches the process to another time zone and must put it back,
 * and one feeds a series of list events through a shared ListState, where each line depends on the
 * events before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Output.h"

using namespace QuarantineCtl;
using Json = nlohmann::ordered_json;

namespace {

// Builds an entry as a list carries it, with clean as the text "true" or "false". The details of a
// single item carry a real boolean instead.
Json Entry(const std::string& id, const std::string& name, const std::string& clean = "false")
{
    return Json{{"id", id},       {"filename", name}, {"timestamp", "2026-12-22T15:16:54Z"},
                {"clean", clean}, {"type", "file"},   {"threat", "EICAR"}};
}

// Both names have nine characters, but the ï makes the second ten bytes long. Padding by bytes
// would push the columns of the two rows apart.
TEST(AnItemTable, AlignsTheColumnsByCharactersNotBytes)
{
    const Json list = Json::array({Entry("/q/1.qua", "eicar.com"), Entry("/q/22.qua", "naïve.txt", "true")});
    EXPECT_EQ(FormatItemTable(list), "FILE NAME  TIME                  CLEAN  TYPE  THREAT  ID\n"
                                     "eicar.com  2026-12-22T15:16:54Z  false  file  EICAR   /q/1.qua\n"
                                     "naïve.txt  2026-12-22T15:16:54Z  true   file  EICAR   /q/22.qua\n");
}

TEST(AnItemTable, SaysSoWhenThereAreNoItems)
{
    EXPECT_EQ(FormatItemTable(Json("")), "No items.\n");
    EXPECT_EQ(FormatItemTable(Json::array()), "No items.\n");
}

TEST(AnItemTable, ShowsMissingOrOddMembersAsQuestionMarks)
{
    // The first entry has a number for its name and lacks other members; the second is no object
    // at all. Each still gets its row, with a question mark for every value that can't be shown.
    const Json list = Json::array({Json{{"id", "/q/1.qua"}, {"filename", 7}}, Json("not an entry")});
    EXPECT_EQ(FormatItemTable(list), "FILE NAME  TIME  CLEAN  TYPE  THREAT  ID\n"
                                     "?          ?     ?      ?     ?       /q/1.qua\n"
                                     "?          ?     ?      ?     ?       ?\n");
}

// Text or an object in place of the array must raise an error, so that a malformed reply is not
// taken for an empty quarantine.
TEST(AnItemTable, RefusesAListThatIsNoList)
{
    EXPECT_THROW(FormatItemTable(Json("x")), std::runtime_error);
    EXPECT_THROW(FormatItemTable(Json::object()), std::runtime_error);
}

TEST(AListEntryInJson, HasABooleanCleanFlag)
{
    // In this JSON library a string never equals a boolean, so these checks pass only if the type
    // was really converted.
    EXPECT_EQ(TypedEntry(Entry("/q/1.qua", "a", "true"))["clean"], true);
    EXPECT_EQ(TypedEntry(Entry("/q/1.qua", "a", "false"))["clean"], false);
}

TEST(ADetailsBlock, NamesEveryMemberWithModeInOctalAndSizeInBytes)
{
    // The literal 0640 is octal, so the JSON holds the number 416, and the formatter has to turn
    // it back. The number in "time" gets no line of its own; the Time line shows "timestamp". 2048
    // bytes are 2 * 1024, hence 2.0 KiB.
    const Json item = {{"id", "/q/1.qua"},  {"filename", "a.txt"}, {"originalpath", "/home/u/a.txt"},
                       {"threat", "EICAR"}, {"timestamp", "T"},    {"time", 1},
                       {"clean", false},    {"type", "file"},      {"size", 2048},
                       {"sha256", "ab"},    {"mode", 0640},        {"uid", 1000},
                       {"gid", 100}};
    EXPECT_EQ(FormatDetails(item), "Id:            /q/1.qua\n"
                                   "File name:     a.txt\n"
                                   "Original path: /home/u/a.txt\n"
                                   "Threat:        EICAR\n"
                                   "Time:          T\n"
                                   "Clean:         false\n"
                                   "Type:          file\n"
                                   "Size:          2048 bytes (2.0 KiB)\n"
                                   "SHA-256:       ab\n"
                                   "Mode:          0640\n"
                                   "Owner:         uid 1000, gid 100\n");
}

TEST(ADetailsBlock, EndsWithTheLastRescanWhenTheItemHasOne)
{
    const Json item = {{"id", "/q/1.qua"}, {"mode", 0640}, {"size", 1}};
    // The same item without a rescan gives the expected beginning, so the cases below state only
    // the lines that a rescan adds.
    const std::string common = FormatDetails(item);
    // An infected result is followed by the detection and a failed one by the failure, while a
    // clean one stands alone. Database 0 is shown as "no version". The escape byte in the
    // detection must come out as visible text.
    const struct {
        Json rescan;
        std::string lines;
    } cases[] = {
        {{{"timestamp", "2027-01-01T10:00:00Z"},
          {"time", 1798797600},
          {"result", "infected"},
          {"detection", "Eicar\x1b[1m"},
          {"database", 27431}},
         "Rescanned:     2027-01-01T10:00:00Z\nRescan result: infected: Eicar\\x1b[1m\nDatabase:      27431\n"},
        {{{"timestamp", "T"}, {"time", 1}, {"result", "failed"}, {"failure", "limit exceeded"}, {"database", 0}},
         "Rescanned:     T\nRescan result: failed: limit exceeded\nDatabase:      no version\n"},
        {{{"timestamp", "T"}, {"time", 1}, {"result", "clean"}, {"database", 5}},
         "Rescanned:     T\nRescan result: clean\nDatabase:      5\n"},
    };
    for (const auto& c : cases) {
        Json rescanned = item;
        rescanned["rescan"] = c.rescan;
        EXPECT_EQ(FormatDetails(rescanned), common + c.lines);
    }
}

// Every time is shown one way: RFC 3339 in UTC with "Z", or in the local zone
// with its offset when asked; the list, the details and the purge alike.
TEST(ATime, IsUtcWithAZOrLocalWithItsOffset)
{
    const char* zone = std::getenv("TZ");
    // A copy is needed because setenv may invalidate the pointer from getenv. After this the
    // pointer serves only to tell whether TZ was set at all.
    const std::string saved = zone != nullptr ? zone : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const auto time = std::chrono::system_clock::from_time_t(1797952614);
    EXPECT_EQ(IsoTime(time), "2026-12-22T15:16:54Z");
    EXPECT_EQ(IsoTime(time, true), "2026-12-22T16:16:54+01:00");
    EXPECT_EQ(ShownTime("2026-12-22T15:16:54Z", false), "2026-12-22T15:16:54Z");
    EXPECT_EQ(ShownTime("2026-12-22T15:16:54Z", true), "2026-12-22T16:16:54+01:00");
    // The offset belongs to the date shown, not to today: Berlin is at +02:00 in July and at
    // +01:00 in the December times above.
    EXPECT_EQ(ShownTime("2026-07-01T00:00:00Z", true), "2026-07-01T02:00:00+02:00");
    EXPECT_EQ(ShownTime("not a time", true), "not a time");
    // A text that is not wholly a time comes back unchanged, even if only one character is left
    // over.
    EXPECT_EQ(ShownTime("2026-12-22T15:16:54Zx", true), "2026-12-22T15:16:54Zx");

    const Json list = Json::array({Entry("/q/1.qua", "a")});
    EXPECT_NE(FormatItemTable(list, true).find("  2026-12-22T16:16:54+01:00  "), std::string::npos);
    const Json item = {{"id", "/q/1.qua"}, {"timestamp", "2026-12-22T15:16:54Z"}, {"clean", true}};
    const std::string details = FormatDetails(item, true);
    EXPECT_NE(details.find("Time:          2026-12-22T16:16:54+01:00\n"), std::string::npos) << details;
    EXPECT_NE(details.find("Clean:         true\n"), std::string::npos) << details;
    // Puts the zone back for later tests in this process. The checks above are EXPECT, which carry
    // on after a failure; an ASSERT would return early and leave Berlin time set.
    if (zone != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(PrintableText, KeepsUtf8AndEscapesWhatCouldSteerATerminal)
{
    // Valid UTF-8 stays, and other bytes are escaped one by one as \xNN. A backslash is doubled,
    // so that a name containing the characters \x0a differs from one with a real line break. The
    // bytes c2 9b are valid UTF-8, but they encode a control character that terminals can read as
    // the start of a command, so they are escaped as well. A cut sequence and an overlong one are
    // not valid UTF-8.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain.txt", "plain.txt"},      {"Grüße €.txt", "Grüße €.txt"},   {"line\nbreak", "line\\x0abreak"},
        {"\x1b[31mred", "\\x1b[31mred"}, {"back\\slash", "back\\\\slash"}, {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xc3", "cut\\xc3"},         {"c1\xc2\x9b", "c1\\xc2\\x9b"},   {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"del\x7f", "del\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.out) << c.in;
    }
}

TEST(AnEventLine, TellsTheKindsOfEventApart)
{
    const Json outOfSync = {
        {"type", "event"}, {"name", "service.quarantine"}, {"payload", {{"outofsync", "not important"}}}};
    EXPECT_EQ(FormatEvent(outOfSync), "service.quarantine: out of sync, the quarantine folder changed");

    const Json list = {
        {"type", "event"},
        {"name", "service.quarantine"},
        {"payload", {{"quarantinelist", Json::array({Entry("/q/1.qua", "a"), Entry("/q/2.qua", "b")})}}}};
    EXPECT_EQ(FormatEvent(list), "service.quarantine: 2 items: a, b");

    const Json empty = {{"type", "event"}, {"name", "service.quarantine"}, {"payload", {{"quarantinelist", ""}}}};
    EXPECT_EQ(FormatEvent(empty), "service.quarantine: 0 items");

    const Json other = {{"type", "event"}, {"name", "other.thing"}, {"payload", {{"k", "v\n\u00e9"}}}};
    EXPECT_EQ(FormatEvent(other), "other.thing: {\"k\":\"v\\n\\u00e9\"}");
}

// A list event holds only the newest items (as many as the last page asked
// for); its line gives the real count and what changed.
TEST(AListEventLine, GivesTheRealCountAndWhatChanged)
{
    // Makes a page from pairs of a name and its clean flag. The id follows from the name, so the
    // same name on two pages is the same item.
    const auto page = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
        Json list = Json::array();
        for (const auto& [name, clean] : entries) {
            list.push_back(Entry(std::string("/q/") + name + ".qua", name, clean));
        }
        return list;
    };
    ListState state;
    // With a fresh state there is nothing to compare with, so the line gives only the count.
    EXPECT_EQ(FormatListEvent("q", page({{"a", "false"}}), 1, state), "q: 1 item in all");
    // Sets the starting point, a and b with two items in all, without producing a line.
    ReadListState(state, page({{"a", "false"}, {"b", "false"}}), 2);
    // The steps must run in this order, as each is compared with the one before. Added and removed
    // items are named only when both pages hold all items. The page with d alone shows one of
    // three, so when the count then falls to two, the line can say only "1 fewer", and c is not
    // reported as added. The last step follows a full page of two and can name both d and c.
    const struct {
        Json list;
        std::uint64_t count;
        std::string line;
    } steps[] = {
        {page({{"c", "false"}, {"a", "false"}, {"b", "false"}}), 3, "q: 3 items in all; added 1: c"},
        {page({{"c", "false"}, {"b", "false"}}), 2, "q: 2 items in all; removed 1: a"},
        {page({{"c", "false"}, {"b", "true"}}), 2, "q: 2 items in all; now clean 1: b"},
        // A page of one while two are held: no item went.
        {page({{"c", "false"}}), 2, "q: 2 items in all, unchanged"},
        {page({{"d", "false"}}), 3, "q: 3 items in all; 1 more than before, among them d"},
        {page({{"d", "false"}, {"c", "false"}}), 2, "q: 2 items in all; 1 fewer than before"},
        {Json(""), 0, "q: 0 items in all; removed 2: d, c"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(FormatListEvent("q", step.list, step.count, state), step.line);
    }
}

TEST(AnEventLine, StaysOneLineForALongList)
{
    // Eight items exceed the five names a line gives, which leaves "and 3 more". Each name ends in
    // a line break, which must be escaped or the event would spread over several lines.
    Json items = Json::array();
    for (int i = 0; i < 8; ++i) {
        items.push_back(Entry("/q/" + std::to_string(i) + ".qua", "f" + std::to_string(i) + "\n"));
    }
    const Json list = {{"type", "event"}, {"name", "service.quarantine"}, {"payload", {{"quarantinelist", items}}}};
    EXPECT_EQ(FormatEvent(list), "service.quarantine: 8 items: f0\\x0a, f1\\x0a, f2\\x0a, f3\\x0a, f4\\x0a and 3 more");
}

} // namespace
