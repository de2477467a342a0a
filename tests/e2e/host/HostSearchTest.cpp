/*
 * Checks the command host.quarantine.search on a running host: filters, orders, pages, item
 * members, refusals, and that an answer costs no file reads. The fixture writes real items into
 * the folder the host lists, with times counted back from one fixed moment, and sends its searches
 * through a Client. The host notices new files with a delay, so a test that depends on the
 * folder's content first polls with AwaitMatches until the expected number shows up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "Ostrel/NxTime.h"
#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "RunningHost.h"
#include "support/Sanitized.h"

namespace {

using namespace HostHarness;
using Nimbex::Utilities::NxTime;
using Nimbex::Utilities::QuarantineItem;
using nlohmann::json;
namespace QuaFile = Nimbex::Utilities::QuaFile;
namespace Text = Nimbex::Utilities::Text;

constexpr std::int64_t Day = 86400;

// One item to write. The size is the number of content bytes, and daysAgo counts back from the
// fixture's "now".
struct Sample {
    const char* originalPath;
    const char* threat;
    bool clean;
    QuarantineItem::ItemType type;
    std::size_t size;
    std::int64_t daysAgo;
};

// Four items that differ in every field a search looks at; newest first.
const Sample Samples[] = {
    {"/srv/share/Report.TXT", "Trojan.Alpha", false, QuarantineItem::File, 300, 1},
    {"/home/anna/\xc3\xa9t\xc3\xa9.doc", "Worm.Beta", true, QuarantineItem::Mail, 100, 2},
    {"/tmp/zeta.bin", "Eicar-Test", false, QuarantineItem::Url, 200, 3},
    {"/var/mail/invoice.pdf", "Trojan.Gamma", true, QuarantineItem::File, 50, 4},
};

class AHostSearch : public ARunningHost {
protected:
    // Returns the path of the written file in UTF-8. The tests use it both as the id the host
    // gives the item and as the name to unlink.
    std::string Write(const Sample& sample)
    {
        QuaFile::WriteOptions options;
        options.timeStamp = NxTime::FromUnixSeconds(now - sample.daysAgo * Day);
        options.clean = sample.clean;
        options.type = sample.type;
        return Text::ToUtf8(QuaFile::WriteItem(Text::FromUtf8(q), std::vector<std::uint8_t>(sample.size, 'x'),
                                               sample.originalPath, 0640, Text::FromUtf8(sample.threat), options));
    }

    // Each command gets a fresh id (s1, s2 and so on), so a late reply to an earlier search cannot
    // be taken for this one. Without a reply the test is marked as failed and an empty object
    // comes back, so callers should look at "success" with a default before reaching into the
    // payload.
    json Search(Client& client, const json& payload)
    {
        const auto reply = client.Call(Command("host.quarantine.search", "s" + std::to_string(++calls), payload));
        if (!reply) {
            ADD_FAILURE() << "no reply to " << payload.dump() << "\n" << Log();
            return json::object();
        }
        return *reply;
    }

    // The file names of the page, in its order.
    static std::vector<std::string> Names(const json& reply)
    {
        std::vector<std::string> names;
        for (const auto& item : reply.at("payload").at("items")) {
            names.push_back(item.at("filename"));
        }
        return names;
    }

    // True once a search for the text matches that many items (the folder
    // watcher reports a change within about two seconds).
    bool AwaitMatches(Client& client, const std::string& text, std::size_t matched)
    {
        // A refused search counts as "not yet" and is tried again every 20 ms. An empty text
        // matches every item, which is how the tests wait for the whole folder.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const json reply = Search(client, {{"text", text}});
            if (reply.value("success", false) && reply.at("payload").at("matched") == matched) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Read once per test, so item times and the since and until bounds share one base and compare
    // exactly, however long the test runs.
    std::int64_t now = NxTime::Now().ToUnixSeconds();
    std::string q = folder / "q";
    int calls = 0;
};

// The bounds of the time filter are inclusive: since = now - 3 days is exactly the time of
// zeta.bin and until = now - 2 days exactly that of the mail item, and both are expected.
TEST_F(AHostSearch, FiltersSortsBothWaysAndPagesFromTheListedItems)
{
    for (const auto& sample : Samples) {
        Write(sample);
    }
    // A hex escape runs on as long as hex digits follow. Here "t" and "." end it; a letter from a
    // to f in their place would be swallowed.
    const std::string ete = "\xc3\xa9t\xc3\xa9.doc";
    const struct {
        json payload;
        // Counts the hits before paging, while "names" holds the page alone. Sorted by size the
        // items are 300, 200, 100 and 50 bytes; start 1 and count 2 pick those of 200 and 100, and
        // matched stays 4. Reversing comes before paging: by name, reversed, start 3 leaves
        // invoice.pdf, the first name in plain order.
        std::size_t matched;
        std::vector<std::string> names;
    } cases[] = {
        {json::object(), 4, {"Report.TXT", ete, "zeta.bin", "invoice.pdf"}},
        {{{"text", "rEPORT"}}, 1, {"Report.TXT"}},
        {{{"text", "\xc3\x89T\xc3\x89"}}, 1, {ete}}, // "ÉTÉ": letters beyond ASCII fold too
        {{{"text", "/home/ANNA"}}, 1, {ete}},        // the original path
        {{{"text", "trojan"}}, 2, {"Report.TXT", "invoice.pdf"}},
        {{{"text", "nothing like it"}}, 0, {}},
        {{{"threat", "TROJAN.g"}}, 1, {"invoice.pdf"}},
        {{{"threat", "report"}}, 0, {}}, // the threat alone
        {{{"clean", true}}, 2, {ete, "invoice.pdf"}},
        {{{"clean", false}}, 2, {"Report.TXT", "zeta.bin"}},
        {{{"type", "mail"}}, 1, {ete}},
        {{{"type", "url"}}, 1, {"zeta.bin"}},
        {{{"since", now - 3 * Day}, {"until", now - 2 * Day}}, 2, {ete, "zeta.bin"}},
        {{{"since", now - Day / 2}}, 0, {}},
        {{{"text", "trojan"}, {"clean", false}}, 1, {"Report.TXT"}},
        {{{"reverse", true}}, 4, {"invoice.pdf", "zeta.bin", ete, "Report.TXT"}},
        // Names compare with ASCII letters in one case, other bytes as they are.
        {{{"sort", "name"}}, 4, {"invoice.pdf", "Report.TXT", "zeta.bin", ete}},
        {{{"sort", "name"}, {"reverse", true}}, 4, {ete, "zeta.bin", "Report.TXT", "invoice.pdf"}},
        {{{"sort", "threat"}}, 4, {"zeta.bin", "Report.TXT", "invoice.pdf", ete}},
        {{{"sort", "size"}}, 4, {"Report.TXT", "zeta.bin", ete, "invoice.pdf"}},
        {{{"sort", "size"}, {"reverse", true}}, 4, {"invoice.pdf", ete, "zeta.bin", "Report.TXT"}},
        {{{"sort", "size"}, {"start", 1}, {"count", 2}}, 4, {"zeta.bin", ete}},
        {{{"sort", "name"}, {"reverse", true}, {"start", 3}}, 4, {"invoice.pdf"}},
        {{{"clean", true}, {"start", 2}}, 2, {}},
    };
    Client client(socket);
    // All four items must be listed before the table runs, or early cases would be judged against
    // part of the folder.
    ASSERT_TRUE(AwaitMatches(client, "", 4)) << Log();
    for (const auto& c : cases) {
        const json reply = Search(client, c.payload);
        // Stops the test here, since the lines below reach into members that a refusal need not
        // have.
        ASSERT_EQ(reply.value("success", false), true) << c.payload.dump() << ": " << reply.dump();
        EXPECT_EQ(reply.at("payload").at("matched"), c.matched) << c.payload.dump();
        // The total is the size of the whole store, so no filter or page changes it.
        EXPECT_EQ(reply.at("payload").at("total"), 4) << c.payload.dump();
        EXPECT_EQ(Names(reply), c.names) << c.payload.dump();
    }
}

TEST_F(AHostSearch, GivesEachItemAsTheListAndTheDetailsShowIt)
{
    const std::string id = Write(Samples[1]);
    Client client(socket);
    ASSERT_TRUE(AwaitMatches(client, "", 1)) << Log();
    const json reply = Search(client, json::object());
    const auto details = client.Call(Command("host.quarantine.details", "d", {{"items", {id}}}));
    ASSERT_TRUE(details) << Log();
    const json& item = reply.at("payload").at("items").at(0);
    const json& detail = details->at("payload").at("items").at(0);
    for (const char* key : {"id", "filename", "originalpath", "threat", "size", "type", "timestamp", "time", "clean"}) {
        EXPECT_EQ(item.at(key), detail.at(key)) << key;
    }
    EXPECT_EQ(item.at("id"), id);
    EXPECT_EQ(item.at("type"), "mail");
    EXPECT_EQ(item.at("clean"), true);
    EXPECT_EQ(item.at("time"), now - 2 * Day);
    // With the nine keys compared above, this makes a member added to the search items fail the
    // test too.
    EXPECT_EQ(item.size(), 9u) << item.dump();
}

TEST_F(AHostSearch, FollowsItemsAddedToAndRemovedFromTheFolder)
{
    Write(Samples[0]);
    Client client(socket);
    ASSERT_TRUE(AwaitMatches(client, "", 1)) << Log();
    const std::string added = Write(Samples[2]);
    // The new item must be seen before it is removed. Otherwise the wait for 0 matches could
    // succeed at once, without the host ever having listed it.
    ASSERT_TRUE(AwaitMatches(client, "zeta", 1)) << Log();
    ASSERT_EQ(::unlink(added.c_str()), 0);
    EXPECT_TRUE(AwaitMatches(client, "zeta", 0)) << Log();
    // Removing one item must leave the other in the list.
    EXPECT_TRUE(AwaitMatches(client, "report", 1)) << Log();
}

// The limits are tried just outside their ranges: 1001 bytes of text where 1000 are allowed, and
// counts of 0 and 1001 around 1 to 1000. All cases share one connection, so a refusal that closed
// it would make the next case fail.
TEST_F(AHostSearch, RefusesBadArgumentsNamingTheMemberAndKeepsServing)
{
    const struct {
        json payload;
        std::string text;
    } cases[] = {
        {{{"text", 5}}, "The member \"text\" must be a string"},
        {{{"text", std::string(1001, 'a')}}, "The member \"text\" must be at most 1000 bytes long"},
        {{{"threat", json::array()}}, "The member \"threat\" must be a string"},
        {{{"clean", "yes"}}, "The member \"clean\" must be true or false"},
        {{{"type", "folder"}}, "The member \"type\" must be \"file\", \"mail\" or \"url\""},
        {{{"sort", "date"}}, "The member \"sort\" must be \"time\", \"name\", \"threat\" or \"size\""},
        {{{"sort", 1}}, "The member \"sort\" must be \"time\", \"name\", \"threat\" or \"size\""},
        {{{"reverse", 1}}, "The member \"reverse\" must be true or false"},
        {{{"since", -1}}, "The member \"since\" must be an integer from 0 to 9223372036854775807"},
        {{{"until", "2027-01-01"}}, "The member \"until\" must be an integer from 0 to 9223372036854775807"},
        {{{"since", 20}, {"until", 10}}, "The member \"until\" must not be before \"since\""},
        {{{"start", 1.5}}, "The member \"start\" must be an integer from 0 to 4294967295"},
        {{{"count", 0}}, "The member \"count\" must be an integer from 1 to 1000"},
        {{{"count", 1001}}, "The member \"count\" must be an integer from 1 to 1000"},
    };
    Client client(socket);
    for (const auto& c : cases) {
        const json reply = Search(client, c.payload);
        // The default is true, so a reply without "success" fails the check instead of passing as
        // a refusal.
        EXPECT_EQ(reply.value("success", true), false) << c.payload.dump();
        EXPECT_EQ(reply.at("payload").value("errormsg", ""), c.text) << c.payload.dump();
    }
    ExpectServing("after bad searches");
}

// The bytes the host process has read through system calls so far (files
// and sockets alike), from /proc.
std::uint64_t BytesReadBy(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    // The file holds one "name: value" pair per line, so reading a word and a number at a time
    // walks through it.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/" << pid << "/io";
    return 0;
}

using TestSupport::Sanitized;

// Searches are answered from what the store holds in memory: a thousand
// items searched, filtered and sorted ten times over read no item file (one
// metadata read per item would be hundreds of kilobytes).
TEST_F(AHostSearch, ReadsNoItemFileToAnswer)
{
    if (Sanitized) {
        // Under the thread sanitizer the host's read counter grows by some
        // 38 KB per search that no traced read of the host shows (the
        // runtime's own work); the plain suite makes this check.
        GTEST_SKIP() << "a sanitizer runtime's own reads count in the host's read counter";
    }
    constexpr std::size_t Items = 1000;
    // The samples take turns, which gives 250 items of each kind, with sizes from 10 to 16 bytes.
    for (std::size_t i = 0; i < Items; ++i) {
        Sample sample = Samples[i % std::size(Samples)];
        const std::string path = "/srv/share/file-" + std::to_string(i) + ".txt";
        // Points into "path", which lives until the end of this round; Write has to run before
        // then.
        sample.originalPath = path.c_str();
        sample.size = 10 + i % 7;
        Write(sample);
    }
    Client client(socket);
    // Waiting for all the items puts the reads that load them before the first look at the
    // counter.
    ASSERT_TRUE(AwaitMatches(client, "", Items)) << Log();
    const std::uint64_t before = BytesReadBy(host->Pid());
    const json payloads[] = {
        {{"count", 1000}},
        {{"text", "FILE-"}, {"sort", "name"}, {"count", 1000}},
        {{"text", "trojan"}, {"clean", false}, {"sort", "size"}, {"reverse", true}, {"count", 50}},
        {{"threat", "worm"}, {"sort", "threat"}, {"start", 100}, {"count", 50}},
        {{"type", "url"}, {"since", now - 10 * Day}, {"sort", "time"}, {"reverse", true}, {"count", 1000}},
    };
    // Two rounds of five payloads make the ten searches that the limit below is meant for.
    for (int round = 0; round < 2; ++round) {
        for (const auto& payload : payloads) {
            const json reply = Search(client, payload);
            ASSERT_EQ(reply.value("success", false), true) << reply.dump();
            EXPECT_EQ(reply.at("payload").at("total"), Items);
        }
    }
    const std::uint64_t read = BytesReadBy(host->Pid()) - before;
    // The limit leaves about 6.5 KB per search for the commands arriving on the socket and other
    // small reads. Ten searches reading each of 1000 items would make 10,000 reads, far beyond it
    // at more than 6 bytes each.
    EXPECT_LT(read, 64u * 1024) << "the host read " << read << " bytes for ten searches";
}

} // namespace
