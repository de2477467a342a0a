/*
 * Sends the host's quarantine commands over its socket and checks replies, events, log lines and
 * the files on disk. Each test writes item files straight into the host's folder with chosen
 * content, age and original path, waits until the store counts them, and only then sends the
 * command under test. That wait matters because the host finds new files through a folder watcher
 * and not at once. Tests that need other settings start the host again, and tables of cases cover
 * the limits of members, the choice of items to purge, prefixes, passwords and restore targets.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "Ostrel/NxTime.h"
#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "RunningHost.h"

namespace {

using namespace HostHarness;
using Nimbex::Utilities::NxTime;
using nlohmann::json;
namespace QuaFile = Nimbex::Utilities::QuaFile;
namespace Text = Nimbex::Utilities::Text;

// In seconds and 64 bits wide, so ages in days are multiplied without an int overflow.
constexpr std::int64_t Day = 86400;

// Computes the expected digest from the test's own bytes, independently of what the host reports.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    // Two digits for each byte and one place for the terminating zero, 65 characters in all;
    // sodium_bin2hex needs that last place and writes lower-case digits.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::vector<std::uint8_t> Decode(const std::string& base64)
{
    // Four characters decode to three bytes, so 8 characters need at most 6 and get room for 9.
    // The extra 3 keep the buffer from being empty for an empty text.
    std::vector<std::uint8_t> bytes(base64.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No characters are ignored and no end pointer is given, so the whole text must be Base64 in
    // the standard alphabet with padding; a stray line break would be an error.
    if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        ADD_FAILURE() << "not Base64";
    }
    // Cuts the generous buffer to the number of bytes really decoded, which callers compare with
    // the reply's "length".
    bytes.resize(length);
    return bytes;
}

// A host over a quarantine that the test fills with items of its choosing,
// written with the store's own writer.
class AHostWithItems : public ARunningHost {
protected:
    // Writes an item quarantined daysAgo days ago; gives its id.
    std::string Item(const std::vector<std::uint8_t>& content, std::int64_t daysAgo = 0,
                     const std::string& originalPath = "/home/user/report.txt")
    {
        // The time stamp is the only option set here; it lets a test make an item of any age
        // without waiting.
        QuaFile::WriteOptions options;
        options.timeStamp = NxTime::FromUnixSeconds(NxTime::Now().ToUnixSeconds() - daysAgo * Day);
        return Text::ToUtf8(
            QuaFile::WriteItem(Text::FromUtf8(q), content, originalPath, 0640, L"Test.Threat", options));
    }
    // For tests that care about size and age alone. These items share the default original path,
    // so they all carry the file name report.txt, which the prefix test uses for its ambiguous
    // name.
    std::string Item(std::size_t size, std::int64_t daysAgo)
    {
        return Item(std::vector<std::uint8_t>(size, 'x'), daysAgo);
    }

    // Renames an item's file to the leaf given; gives its new id.
    std::string Rename(const std::string& id, const std::string& leaf)
    {
        // The id is the file's path, so renaming the file gives the item another id and the old
        // one stops being valid. The new name must stay in the same folder for the store to keep
        // it.
        const std::string renamed = q + "/" + leaf;
        std::filesystem::rename(id, renamed);
        return renamed;
    }

    // True once the store lists that many items (the watcher has seen them).
    bool AwaitCount(Client& client, unsigned int count)
    {
        // The folder watcher reports within two seconds.
        return TestSupport::Eventually([&] {
            // Asks again until the number matches exactly. The count comes as text in the payload,
            // so the expected number is turned into text too.
            const auto reply = client.Call(Command("quarantine.getfilecount", "count"));
            return reply && reply->at("payload").value("filecount", "") == std::to_string(count);
        });
    }

    std::string q = folder / "q";
};

// Every reply to a host command names its command and id; failures carry a text.
void ExpectFailure(const std::optional<json>& reply, const std::string& text, const std::string& what)
{
    // An assertion in a helper leaves only the helper, not the test that called it. Callers that
    // go on to use the reply therefore have to check it again.
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->at("success"), false) << what << ": " << reply->dump();
    EXPECT_EQ(reply->at("payload").value("errormsg", ""), text) << what;
}

// Each refused command must say which member is wrong, and a refusal must neither delete anything
// nor stop the host.
TEST_F(AHostWithItems, RefusesWrongTypesAndMissingMembersNamingTheMember)
{
    // Used for three cases: no member at all, a dry run alone, and a size limit of 0, which counts
    // as no limit and so leaves the purge without one.
    const std::string noPurgeLimit = "A purge needs \"olderThanDays\" or a \"maxTotalBytes\" above 0 (or both); "
                                     "\"maxTotalBytes\" 0 sets no size limit";
    // The numbers sit just outside the limits: 0 and 1001 ids for a range of 1 to 1000, and
    // lengths of 0 and 524289 for a range of 1 to 524288. Numbers given as text and fractions are
    // refused as well, not converted.
    const struct {
        const char* name;
        json payload;
        std::string text;
    } cases[] = {
        {"details", json::object(), "The member \"items\" is missing"},
        {"details", {{"items", "a.qua"}}, "The member \"items\" must be an array of 1 to 1000 ids"},
        {"details", {{"items", json::array()}}, "The member \"items\" must be an array of 1 to 1000 ids"},
        {"details", {{"items", {1}}}, "The member \"items\" must be an array of 1 to 1000 ids"},
        {"details",
         {{"items", std::vector<std::string>(1001, "/q/a.qua")}},
         "The member \"items\" must be an array of 1 to 1000 ids"},
        {"read", {{"offset", 0}, {"length", 1}}, "The member \"id\" is missing"},
        {"read", {{"id", 7}, {"offset", 0}, {"length", 1}}, "The member \"id\" must be a string"},
        {"read", {{"id", "/q/a.qua"}, {"length", 1}}, "The member \"offset\" is missing"},
        {"read",
         {{"id", "/q/a.qua"}, {"offset", -1}, {"length", 1}},
         "The member \"offset\" must be an integer from 0 to 9223372036854775807"},
        {"read",
         {{"id", "/q/a.qua"}, {"offset", "0"}, {"length", 1}},
         "The member \"offset\" must be an integer from 0 to 9223372036854775807"},
        {"read",
         {{"id", "/q/a.qua"}, {"offset", 0}, {"length", 0}},
         "The member \"length\" must be an integer from 1 to 524288"},
        {"read",
         {{"id", "/q/a.qua"}, {"offset", 0}, {"length", 524289}},
         "The member \"length\" must be an integer from 1 to 524288"},
        {"read",
         {{"id", "/q/a.qua"}, {"offset", 0}, {"length", 1.5}},
         "The member \"length\" must be an integer from 1 to 524288"},
        {"purge", json::object(), noPurgeLimit},
        {"purge", {{"dryRun", true}}, noPurgeLimit},
        {"purge", {{"maxTotalBytes", 0}}, noPurgeLimit},
        {"purge", {{"olderThanDays", "30"}}, "The member \"olderThanDays\" must be a number of at least 0"},
        {"purge", {{"olderThanDays", -1}}, "The member \"olderThanDays\" must be a number of at least 0"},
        {"purge",
         {{"maxTotalBytes", -1}},
         "The member \"maxTotalBytes\" must be an integer from 0 to 18446744073709551615"},
        {"purge", {{"olderThanDays", 1}, {"dryRun", "yes"}}, "The member \"dryRun\" must be true or false"},
        {"resolve", json::object(), "The member \"prefix\" is missing"},
        {"resolve", {{"prefix", 123456}}, "The member \"prefix\" must be a string"},
    };
    // An item of 400 days is a bait for the purge cases: had "olderThanDays" of 1 with a bad
    // "dryRun" been carried out, it would be gone.
    const auto kept = Item(10, 400);
    Client client(socket);
    ASSERT_TRUE(AwaitCount(client, 1)) << Log();
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(c.name) + " " + c.payload.dump();
        // A new id for each case, so the check below can tell this case's reply from an earlier
        // one.
        const std::string id = "bad" + std::to_string(++n);
        const auto reply = client.Call(Command(std::string("host.quarantine.") + c.name, id, c.payload));
        ExpectFailure(reply, c.text, what);
        // ExpectFailure has already reported a missing reply; this only keeps the next lines from
        // reading an empty optional.
        if (reply) {
            EXPECT_EQ(reply->at("name"), std::string("host.quarantine.") + c.name) << what;
            EXPECT_EQ(reply->at("id"), id) << what;
        }
    }
    EXPECT_TRUE(Exists(kept)) << "a refused purge deleted an item";
    EXPECT_TRUE(AwaitCount(client, 1)) << "the host no longer serves: " << Log();
}

// The newer item is asked for first, so a reply sorted by age in either direction or by the wish
// of the caller can be told apart together with the second query, and each detail is compared for
// the older item.
TEST_F(AHostWithItems, GivesEveryDetailOfTheItemsInTheOrderAskedAndNamesTheUnknownOnes)
{
    const std::vector<std::uint8_t> content{'h', 'e', 'l', 'l', 'o', '\n'};
    const auto older = Item(content, 3, "/srv/data/hello.txt");
    const auto newer = Item(std::vector<std::uint8_t>(1000, 'z'), 0);
    Client client(socket);

    const auto found = client.Call(Command("host.quarantine.details", "d1", {{"items", {newer, older}}}));
    ASSERT_TRUE(found) << Log();
    ASSERT_EQ(found->at("success"), true) << found->dump();
    const auto& items = found->at("payload").at("items");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("id"), newer);
    const auto& item = items[1];
    // The expected time is read back from the item's file, so the test does not depend on how long
    // writing took or on how the stamp is rounded.
    const auto info = QuaFile::ReadInfo(Text::FromUtf8(older));
    EXPECT_EQ(item.at("id"), older);
    EXPECT_EQ(item.at("filename"), "hello.txt");
    EXPECT_EQ(item.at("originalpath"), "/srv/data/hello.txt");
    EXPECT_EQ(item.at("threat"), "Test.Threat");
    EXPECT_EQ(item.at("timestamp"), Text::ToUtf8(info.GetTimeStamp().ToString()));
    EXPECT_EQ(item.at("time"), info.GetTimeStamp().ToUnixSeconds());
    EXPECT_EQ(item.at("clean"), false);
    EXPECT_EQ(item.at("type"), "file");
    EXPECT_EQ(item.at("size"), content.size());
    EXPECT_EQ(item.at("sha256"), Sha256Hex(content));
    // An octal literal: the JSON number is 6 * 64 + 4 * 8 = 416.
    EXPECT_EQ(item.at("mode"), 0640);
    // The test process wrote the item, so owner and group are its own.
    EXPECT_EQ(item.at("uid"), ::geteuid());
    EXPECT_EQ(item.at("gid"), ::getegid());
    // An item never rescanned has the members it always had (the client's JSON sorts them).
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) {
        keys.push_back(key);
    }
    // The complete list of members, so one that is added, missing or renamed fails here even when
    // the values above are right.
    EXPECT_EQ(keys, (std::vector<std::string>{"clean", "filename", "gid", "id", "mode", "originalpath", "sha256",
                                              "size", "threat", "time", "timestamp", "type", "uid"}));

    // Two kinds of unknown id: a well-formed name in the folder with no file, and a file that
    // exists but lies outside the folder. Both get the same answer.
    const std::string unknown = q + "/00000000000000000000000000000000.qua";
    const std::string outside = folder / "elsewhere.qua";
    WriteFile(outside, "not an item");
    const auto partly = client.Call(Command("host.quarantine.details", "d2", {{"items", {older, unknown, outside}}}));
    // One unknown id makes the whole reply a failure, yet the details of the known item still come
    // with it, as the checks below require.
    ExpectFailure(partly, "No such item: " + unknown + ", " + outside, "an unknown id");
    ASSERT_TRUE(partly);
    // The missing ids keep the order in which they were asked for.
    EXPECT_EQ(partly->at("payload").at("missing"), json({unknown, outside}));
    ASSERT_EQ(partly->at("payload").at("items").size(), 1u);
    EXPECT_EQ(partly->at("payload").at("items")[0].at("id"), older);
    // The failure is also logged with the command's name and id; only the start of the list is
    // compared.
    EXPECT_NE(Log().find("host.quarantine.details (id d2) failed: No such item: " + unknown), std::string::npos)
        << Log();
}

// Reads one large item through many commands, as a client must because one command gives 524288
// bytes at most, and then tries the edges around the item's end.
TEST_F(AHostWithItems, ReadsA64MiBItemInChunksWhoseWholeMatchesItsSha256)
{
    std::vector<std::uint8_t> content(64u << 20);
    // A fixed seed gives the same content in each run, so a failure can be repeated. Varied
    // content also makes swapped or repeated chunks change the digest, which a fill with one value
    // would hide.
    std::mt19937_64 random(64);
    for (std::size_t i = 0; i < content.size(); i += 8) {
        const std::uint64_t value = random();
        // The size is a multiple of 8, so the last copy ends exactly at the end of the buffer.
        std::memcpy(content.data() + i, &value, 8);
    }
    const auto id = Item(content);
    Client client(socket);
    const auto details = client.Call(Command("host.quarantine.details", "d", {{"items", {id}}}));
    ASSERT_TRUE(details && details->at("success") == true) << Log();
    const std::string sha256 = details->at("payload").at("items")[0].at("sha256");
    EXPECT_EQ(sha256, Sha256Hex(content));

    // The digest is built chunk by chunk in the order read, so a lost, doubled or misplaced chunk
    // changes the result.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::uint64_t offset = 0;
    for (int chunk = 0;; ++chunk) {
        // 67108864 bytes in chunks of 524288 make 128 reads; the bound stops the loop if "eof" is
        // not reported.
        ASSERT_LT(chunk, 200) << "no end in sight";
        const auto reply = client.Call(Command("host.quarantine.read", "r" + std::to_string(chunk),
                                               {{"id", id}, {"offset", offset}, {"length", 524288}}));
        ASSERT_TRUE(reply) << Log();
        // Only the start of the reply is printed, because a full chunk is about 700000 characters
        // of Base64.
        ASSERT_EQ(reply->at("success"), true) << reply->dump().substr(0, 300);
        const auto& payload = reply->at("payload");
        const auto bytes = Decode(payload.at("data"));
        EXPECT_EQ(payload.at("offset"), offset);
        EXPECT_EQ(payload.at("length"), bytes.size());
        // "size" is the size of the whole item in each reply, while "length" is what this reply
        // holds.
        EXPECT_EQ(payload.at("size"), content.size());
        crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
        // Advances by the bytes received, not by those requested, so a short chunk would not leave
        // a gap.
        offset += bytes.size();
        // The loop accepts the end mark with the last bytes or with an empty reply after them.
        if (payload.at("eof") == true) {
            break;
        }
        // Reached only when there is more to come: a chunk before the end must be full.
        ASSERT_EQ(bytes.size(), 524288u);
    }
    EXPECT_EQ(offset, content.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    EXPECT_EQ(hex, sha256);

    // An unaligned piece in the middle, the last bytes, and past the end.
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t expected;
        // Whether the piece reaches the end of the item. 777 bytes from 1000003 do not; 100 bytes
        // asked for 5 before the end do and give 5. At the end and beyond it the read still
        // succeeds, with no bytes.
        bool eof;
    } pieces[] = {{1000003, 777, 777, false},
                  {content.size() - 5, 100, 5, true},
                  {content.size(), 10, 0, true},
                  {content.size() + 1000, 10, 0, true}};
    for (const auto& p : pieces) {
        const auto reply =
            client.Call(Command("host.quarantine.read", "p", {{"id", id}, {"offset", p.offset}, {"length", p.length}}));
        ASSERT_TRUE(reply && reply->at("success") == true) << p.offset << " " << Log();
        const auto& payload = reply->at("payload");
        const auto bytes = Decode(payload.at("data"));
        // Asserted before the contents are compared, since a longer reply would make the
        // comparison run past the end of content.
        ASSERT_EQ(bytes.size(), p.expected) << p.offset;
        EXPECT_EQ(payload.at("length"), p.expected) << p.offset;
        EXPECT_EQ(payload.at("eof"), p.eof) << p.offset;
        // The last case starts 1000 bytes past the end, and an iterator must not be moved there.
        // The offset is held at the size, where a comparison of zero bytes is valid. The template
        // argument gives both values one type.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                               content.begin() +
                                   static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(p.offset, content.size()))))
            << p.offset;
    }

    const std::string unknown = q + "/ffffffffffffffffffffffffffffffff.qua";
    ExpectFailure(client.Call(Command("host.quarantine.read", "u", {{"id", unknown}, {"offset", 0}, {"length", 1}})),
                  "No such item: " + unknown, "an unknown id");
}

// Each case starts from the same three items and names those that have to go; age is applied
// first, then the size limit removes the oldest of the rest until the total fits.
TEST_F(AHostWithItems, PurgesByAgeAndByTotalSizeOldestFirstAndADryRunDeletesNothing)
{
    struct Case {
        const char* what;
        json payload;
        // The order counts: the reply must list the items in this order.
        std::vector<int> going; // indices into old, middle, young; oldest first
    };
    // Sizes 100, 200, 400, quarantined 40, 20 and 1 days ago.
    const std::vector<Case> cases = {
        {"older than 30 days, a dry run", {{"olderThanDays", 30}, {"dryRun", true}}, {0}},
        {"older than 10 days", {{"olderThanDays", 10}}, {0, 1}},
        {"older than half a day", {{"olderThanDays", 0.5}}, {0, 1, 2}},
        {"beyond 600 bytes in all", {{"maxTotalBytes", 600}}, {0}},
        {"beyond 599 bytes in all", {{"maxTotalBytes", 599}}, {0, 1}},
        {"older than 30 days, then beyond 300 bytes", {{"olderThanDays", 30}, {"maxTotalBytes", 300}}, {0, 1, 2}},
        {"older than 30 days, then beyond 400 bytes", {{"olderThanDays", 30}, {"maxTotalBytes", 400}}, {0, 1}},
        {"everything, a dry run", {{"olderThanDays", 0}, {"dryRun", true}}, {0, 1, 2}},
        {"older than 10 days, with no size limit", {{"olderThanDays", 10}, {"maxTotalBytes", 0}}, {0, 1}},
        {"nothing", {{"olderThanDays", 100}, {"maxTotalBytes", 100000}}, {}},
    };
    Client client(socket);
    // A second connection for the events, so they do not come between the replies that client
    // waits for.
    Client watcher(socket);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left. Waiting for a count of 0 makes sure that the 3 awaited
        // next are the new items and not old ones.
        const auto cleared = client.Call(Command("quarantine.deleteall", "clear"));
        ASSERT_TRUE(cleared && cleared->at("success") == true) << Log();
        ASSERT_TRUE(AwaitCount(client, 0));
        // The order matches the indices in going, and the sizes double from one to the next.
        const std::vector<std::string> ids{Item(100, 40), Item(200, 20), Item(400, 1)};
        ASSERT_TRUE(AwaitCount(client, 3)) << Log();
        // Takes the messages already waiting, without blocking, so that an event from the clearing
        // or the additions is less likely to be taken for the purge's.
        while (watcher.ReadMessage(0s)) {
        }

        const auto reply = client.Call(Command("host.quarantine.purge", "p" + std::to_string(++n), c.payload));
        ASSERT_TRUE(reply) << Log();
        ASSERT_EQ(reply->at("success"), true) << reply->dump();
        const auto& payload = reply->at("payload");
        // A purge without the member deletes.
        const bool dryRun = c.payload.value("dryRun", false);
        EXPECT_EQ(payload.at("dryRun"), dryRun);
        ASSERT_EQ(payload.at("items").size(), c.going.size()) << payload.dump();
        for (std::size_t i = 0; i < c.going.size(); ++i) {
            const auto& item = payload.at("items")[i];
            EXPECT_EQ(item.at("id"), ids[c.going[i]]);
            // The sizes are 100, 200 and 400, which is 100 shifted left by the index: 100 << 2 is
            // 400.
            EXPECT_EQ(item.at("size"), 100 << c.going[i]);
            EXPECT_EQ(item.at("filename"), "report.txt");
            EXPECT_TRUE(item.at("time").is_number_integer());
        }
        // A dry run lists the same items as a real purge but counts none as deleted.
        EXPECT_EQ(payload.at("deleted"), dryRun ? 0 : c.going.size());
        EXPECT_EQ(payload.at("failed"), json::array());
        for (int i = 0; i < 3; ++i) {
            // All three files are checked, so an item deleted without being listed is noticed too.
            const bool goes = !dryRun && std::find(c.going.begin(), c.going.end(), i) != c.going.end();
            EXPECT_EQ(Exists(ids[i]), !goes) << i;
        }
        if (!dryRun && !c.going.empty()) {
            // As after any delete, a list event shows what is left.
            std::vector<std::string> left;
            // From the youngest to the oldest, because the list event shows the newest item first.
            for (int i = 2; i >= 0; --i) {
                if (std::find(c.going.begin(), c.going.end(), i) == c.going.end()) {
                    left.push_back(ids[i]);
                }
            }
            bool listed = false;
            // Ends without a list when no message comes for 10 seconds; the flag then makes the
            // test fail.
            while (const auto message = watcher.ReadMessage(10s)) {
                const auto& payload = message->at("payload");
                if (message->value("name", "") != "service.quarantine" || !payload.contains("quarantinelist")) {
                    continue; // the additions' out-of-sync event
                }
                std::vector<std::string> shown;
                // When nothing is left the member may be something other than an array; it is then
                // read as an empty list.
                for (const auto& item :
                     payload.at("quarantinelist").is_array() ? payload.at("quarantinelist") : json::array()) {
                    shown.push_back(item.at("id"));
                }
                EXPECT_EQ(shown, left);
                listed = true;
                break;
            }
            EXPECT_TRUE(listed) << "no list event after the purge";
        }
    }
}

TEST_F(AHostWithItems, ResolvesAUniquePrefixOrFileNameOfAnItemAndSaysWhyOthersFail)
{
    // The names are fixed so that prefixes are known: two share "abcdef0" and differ in the next
    // digit, the third has nothing in common with them.
    const auto first = Rename(Item(10, 0), "abcdef0100000000000000000000000a.qua");
    const auto second = Rename(Item(10, 0), "abcdef0200000000000000000000000b.qua");
    // Only this item has another original path, so a.txt is the file name of one item and
    // report.txt that of two.
    const auto third =
        Rename(Item(std::vector<std::uint8_t>(10, 'x'), 0, "/srv/a.txt"), "1234567800000000000000000000000c.qua");
    Client client(socket);
    ASSERT_TRUE(AwaitCount(client, 3)) << Log();
    // The renames may reach the store after the new names; wait for the list to settle.
    TestSupport::Eventually([&] {
        // A count of 3 can be reached while the old names are still listed. Only when this prefix
        // finds two items are both renames known.
        const auto reply = client.Call(Command("host.quarantine.resolve", "s", {{"prefix", "abcdef0"}}));
        return reply && reply->at("payload").contains("matches") && reply->at("payload").at("matches").size() == 2;
    });

    const struct {
        const char* what;
        std::string prefix;
        std::string id;   // on success
        std::string text; // on failure
        // Null means that the case expects no list of matches; only the ambiguous cases set it.
        json matches = nullptr;
    } cases[] = {
        {"a unique prefix", "abcdef01", first, ""},
        {"a unique six-character prefix", "123456", third, ""},
        {"a whole file name", "abcdef0200000000000000000000000b.qua", second, ""},
        {"a whole id", first, first, ""},
        {"an ambiguous prefix", "abcdef", "", "The prefix 'abcdef' matches 2 items", json({first, second})},
        {"a prefix of no item", "fedcba", "", "No item matches 'fedcba'"},
        {"a whole id of no item", q + "/fedcba00000000000000000000000000.qua", "",
         "No item matches '" + q + "/fedcba00000000000000000000000000.qua'"},
        {"a prefix that is too short", "abcde", "", "An id prefix needs at least 6 characters"},
        {"the file name of one item, shorter than a prefix", "a.txt", third, ""},
        {"the file name of two items", "report.txt", "", "The name 'report.txt' matches 2 items",
         json({first, second})},
    };
    for (const auto& c : cases) {
        const auto reply = client.Call(Command("host.quarantine.resolve", "r", {{"prefix", c.prefix}}));
        // A case with an id expects success; the others expect the text.
        if (!c.id.empty()) {
            ASSERT_TRUE(reply && reply->at("success") == true) << c.what << " " << (reply ? reply->dump() : Log());
            // Compares the whole payload, so a success must carry the id and nothing else.
            EXPECT_EQ(reply->at("payload"), json({{"id", c.id}})) << c.what;
            continue;
        }
        ExpectFailure(reply, c.text, c.what);
        if (!c.matches.is_null() && reply) {
            auto matches = reply->at("payload").at("matches").get<std::vector<std::string>>();
            // The order of matches is left open. Sorted by path, first comes before second, which
            // is the order in the table.
            std::sort(matches.begin(), matches.end());
            EXPECT_EQ(json(matches), c.matches) << c.what;
        }
    }
}

// The folder's ".qua" files that are not items are listed with the reason,
// and go on request with the delete area's password; an item never does.
TEST_F(AHostWithItems, ListsAndRemovesTheFilesOfTheFolderThatAreNotItems)
{
    const std::string password = "s3cret-area";
    char hash[crypto_pwhash_STRBYTES];
    // Compared with true instead of using two statements, so the library is initialised before it
    // hashes and one assertion covers both.
    ASSERT_EQ(sodium_init() >= 0 && crypto_pwhash_str(hash, password.data(), password.size(),
                                                      crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) == 0,
              true);
    Start(ProtectedSettings(hash));
    const auto item = Item(10, 0);
    // Written as a proper item and then cut to 100 bytes, so the file begins like an item but is
    // no longer whole.
    const auto cut = Item(4000, 0);
    std::filesystem::resize_file(cut, 100);
    const std::string junk = q + "/junk.qua";
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the host is asked.
        std::ofstream(junk) << "not an item\n";
    }
    const std::string other = q + "/notes.txt";
    {
        std::ofstream(other) << "not a .qua file\n";
    }
    Client client(socket);
    // Only the whole item counts; the cut file and the junk are not items for the store.
    ASSERT_TRUE(AwaitCount(client, 1)) << Log();

    const auto listed = client.Call(Command("host.quarantine.damaged", "d", json::object()));
    ASSERT_TRUE(listed && listed->at("success") == true) << (listed ? listed->dump() : Log());
    std::map<std::string, std::string> reasons;
    for (const auto& file : listed->at("payload").at("files")) {
        reasons[file.at("file")] = file.at("reason");
    }
    // Exactly two, so neither the good item nor the file with another ending may be listed.
    EXPECT_EQ(reasons.size(), 2u) << listed->dump();
    // A file missing from the reply gives an empty reason here and fails as well.
    EXPECT_FALSE(reasons[cut].empty()) << listed->dump();
    EXPECT_FALSE(reasons[junk].empty()) << listed->dump();

    const json files{{"files", {cut, junk}}};
    ExpectFailure(client.Call(Command("host.quarantine.removedamaged", "r0", files)),
                  "This command requires a password", "without a password");
    // Of the five files, two are removable. The good item, the file with another ending and the
    // path that climbs out of the folder must be refused, which gives the 3 in the error text.
    auto remove =
        Command("host.quarantine.removedamaged", "r1", {{"files", {cut, junk, item, other, q + "/../x.qua"}}});
    remove["password"] = password;
    const auto removed = client.Call(remove);
    ASSERT_TRUE(removed) << Log();
    // One refused file makes the reply a failure, but the others are removed all the same, and the
    // reply tells which.
    EXPECT_EQ(removed->at("success"), false);
    EXPECT_EQ(removed->at("payload").at("errormsg"), "Cannot remove 3 of the files");
    EXPECT_EQ(removed->at("payload").at("removed"), json({cut, junk}));
    EXPECT_EQ(removed->at("payload").at("failed").size(), 3u);
    EXPECT_FALSE(Exists(cut));
    EXPECT_FALSE(Exists(junk));
    EXPECT_TRUE(Exists(item));
    EXPECT_TRUE(Exists(other));
}

// The read and purge commands ask for the password of their areas; details,
// resolve and the purge plan (a dry run) never do.
TEST_F(AHostWithItems, AsksForThePasswordOfTheReadAndPurgeAreasOnly)
{
    const std::string password = "s3cret-area";
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(sodium_init() >= 0 && crypto_pwhash_str(hash, password.data(), password.size(),
                                                      crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) == 0,
              true);
    Start(ProtectedSettings(hash));
    // At 50 days it is beyond the 30 used below, so each purge or plan has exactly one item to
    // name.
    const auto id = Item(10, 50);
    Client client(socket);
    ASSERT_TRUE(AwaitCount(client, 1)) << Log();

    // Both payloads are shared by the cases, so within a command only the password differs. The
    // purge is a dry run to keep the item for the cases after it.
    const json read{{"id", id}, {"offset", 0}, {"length", 10}};
    const json purge{{"olderThanDays", 30}, {"dryRun", true}};
    const struct {
        const char* what;
        const char* name;
        json payload;
        // Two different cases: none leaves the member out, an empty text sends it empty. Both must
        // get the same answer, that a password is required, not that it is wrong.
        std::optional<std::string> password; // nothing: none sent
        std::string text;                    // empty: success
    } cases[] = {
        {"details without a password", "details", {{"items", {id}}}, std::nullopt, ""},
        {"resolve without a password", "resolve", {{"prefix", id}}, std::nullopt, ""},
        {"a purge plan without a password", "purgeplan", {{"olderThanDays", 30}}, std::nullopt, ""},
        {"a purge plan that would delete",
         "purgeplan",
         {{"olderThanDays", 30}, {"dryRun", false}},
         std::nullopt,
         "A purge plan is a dry run; host.quarantine.purge deletes"},
        {"read with the right password", "read", read, password, ""},
        {"purge with the right password", "purge", purge, password, ""},
        {"read without a password", "read", read, std::nullopt, "This command requires a password"},
        {"purge without a password", "purge", purge, std::nullopt, "This command requires a password"},
        {"read with an empty password", "read", read, "", "This command requires a password"},
        {"read with a wrong password", "read", read, "wrong", "The password is not correct"},
        {"purge with a wrong password", "purge", purge, "wrong", "The password is not correct"},
    };
    for (const auto& c : cases) {
        // The description doubles as the command's id.
        auto command = Command(std::string("host.quarantine.") + c.name, c.what, c.payload);
        if (c.password) {
            command["password"] = *c.password;
        }
        const auto reply = client.Call(command, 30s);
        if (c.text.empty()) {
            ASSERT_TRUE(reply) << c.what << Log();
            EXPECT_EQ(reply->at("success"), true) << c.what << ": " << reply->dump();
            if (std::string(c.name) == "purgeplan") {
                // The plan must report a dry run although its payload does not ask for one.
                EXPECT_EQ(reply->at("payload").at("dryRun"), true) << c.what;
                EXPECT_EQ(reply->at("payload").at("items").size(), 1u) << c.what << ": " << reply->dump();
            }
        } else {
            ExpectFailure(reply, c.text, c.what);
        }
    }
    // Checked after right and wrong passwords were both sent, so the log covers accepted and
    // refused commands.
    EXPECT_EQ(Log().find(password), std::string::npos) << "the password reached the log";
    // The dry runs and refusals above must have left the item, and the purge below needs it.
    EXPECT_TRUE(Exists(id));

    // A purge that deletes, with its password: the plug-in's delete that it
    // goes through asks for no password of its own.
    auto purgeNow = Command("host.quarantine.purge", "now", {{"olderThanDays", 30}});
    purgeNow["password"] = password;
    const auto purged = client.Call(purgeNow, 30s);
    ASSERT_TRUE(purged) << Log();
    EXPECT_EQ(purged->at("success"), true) << purged->dump();
    EXPECT_EQ(purged->at("payload").at("deleted"), 1) << purged->dump();
    EXPECT_FALSE(Exists(id));
}

// The two parts need different moments: one old item is there before the start, the other is added
// while the host runs, so only the timer can remove it.
TEST_F(AHostWithItems, AppliesTheRetentionPolicyAtStartAndOnItsTimer)
{
    const auto oldAtStart = Item(10, 40);
    const auto young = Item(10, 1);
    // The interval of one second keeps the wait for the timer's run short.
    Start(json{{"logLevel", 0}, {"retention", {{"maxAgeDays", 30}, {"intervalSeconds", 1}}}});
    Client client(socket);
    // A count of 1 shows that the run at start is over, so the file check after it does not come
    // too early.
    ASSERT_TRUE(AwaitCount(client, 1)) << Log();
    EXPECT_FALSE(Exists(oldAtStart));

    // One day over the limit of 30, while the young item with its 1 day must survive both runs.
    const auto oldLater = Item(10, 31);
    // The timer's next run removes it.
    EXPECT_TRUE(TestSupport::Eventually([&] { return !Exists(oldLater); }, 20s)) << Log();
    EXPECT_TRUE(Exists(young));
    // The second run finds only the new old item, hence 1 of 1.
    EXPECT_TRUE(AwaitLog("retention deleted 1 of 1 items")) << Log();
}

// Level 2 by default: no per-command lines, but the store's reason for a
// failure at level 3 beside the command's fixed text.
TEST_F(AHostWithItems, LogsAtLevelTwoByDefaultAndSaysWhyTheStoreFailed)
{
    // Empty settings, so the level in force is the host's default.
    Start(json::object());
    const std::string notAFile = q + "/0123456789abcdef0123456789abcdef.qua";
    // A directory with an item's name passes the check of the folder and fails on its type. The
    // other path fails on its folder, so the two give different reasons.
    std::filesystem::create_directory(notAFile);
    const std::string outside = folder / "outside.qua";
    Client client(socket);
    const auto reply = client.Call(Command("quarantine.delete", "del", {{"items", {notAFile, outside}}}));
    // The client gets one fixed text; the reason for each item appears only in the log.
    ExpectFailure(reply, "Cannot delete the quarantine items", "a delete the store refuses");
    EXPECT_TRUE(AwaitLog("[3] quarantine store: cannot delete " + notAFile + ": not a regular file")) << Log();
    EXPECT_TRUE(AwaitLog("[3] quarantine store: cannot delete " + outside + ": not an item of the folder " + q))
        << Log();
    EXPECT_TRUE(AwaitLog("[4] Cannot delete the quarantine items")) << Log();
    EXPECT_NE(Log().find("[2] bus-host serves"), std::string::npos) << Log();
    // Comes after the waits above, so the command's own lines are already in the log when their
    // absence at level 0 is checked.
    EXPECT_EQ(Log().find("[0] "), std::string::npos) << "level 0 lines at the default level:\n" << Log();
}

} // namespace

// The restore check tells per item what a restore would find at its
// original path, in the restore's own words, and changes nothing.
TEST_F(AHostWithItems, ChecksPerItemWhetherARestoreWouldSucceedAndSaysWhyNot)
{
    // The same bytes as in back.txt below, which is what makes that target count as restored
    // already.
    const std::vector<std::uint8_t> content{'o', 'k', '\n'};
    const std::string places = folder / "places";
    // Makes places and real in one call.
    std::filesystem::create_directories(places + "/real");
    WriteFile(places + "/taken.txt", "someone else's\n");
    WriteFile(places + "/back.txt", "ok\n");
    std::filesystem::create_symlink(places + "/real", places + "/link");
    const struct {
        const char* what;
        std::string target;
        // Independent of the next member: a target that already holds the content is both
        // restorable and restored, while one with other content is neither.
        bool restorable;
        bool restored;
        std::string reason; // a part of it; empty: none given
    } cases[] = {
        {"a free place", places + "/free.txt", true, false, ""},
        {"in folders still to be made", places + "/new/deeper/file.txt", true, false, ""},
        {"a taken place", places + "/taken.txt", false, false,
         "cannot restore to \"" + places + "/taken.txt\": something is already there"},
        {"the content back already", places + "/back.txt", true, true, "holds the item's content already"},
        {"through a symbolic link", places + "/link/file.txt", false, false,
         "\"link\" is a symbolic link or not a folder"},
        {"below a file", places + "/taken.txt/file.txt", false, false,
         "\"taken.txt\" is a symbolic link or not a folder"},
    };
    // Kept in the order of cases, so that the same index finds the case, its id and its entry in
    // the reply.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(Item(content, 0, c.target));
    }
    const std::string unknown = q + "/absent.qua";
    // Added after the real ids, so it does not shift them. It has no file, so the count awaited
    // below is that of the cases alone.
    ids.push_back(unknown);
    Client client(socket);
    ASSERT_TRUE(AwaitCount(client, std::size(cases))) << Log();

    const auto reply = client.Call(Command("host.quarantine.restorecheck", "c", {{"items", ids}}));
    // Unlike the details command, an unknown id does not make this reply a failure; it is only
    // named under "missing".
    ASSERT_TRUE(reply && reply->at("success") == true) << (reply ? reply->dump() : Log());
    const json& items = reply->at("payload").at("items");
    ASSERT_EQ(items.size(), std::size(cases)) << reply->dump();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const json& item = items[i];
        EXPECT_EQ(item.at("id"), ids[i]) << c.what;
        EXPECT_EQ(item.at("target"), c.target) << c.what;
        EXPECT_EQ(item.at("restorable"), c.restorable) << c.what << ": " << item.dump();
        EXPECT_EQ(item.at("restored"), c.restored) << c.what << ": " << item.dump();
        // Expected for each item, restorable or not: it depends on the account the host runs
        // under, not on the target.
        EXPECT_EQ(item.at("elevation"), ::geteuid() != 0) << c.what;
        if (c.reason.empty()) {
            EXPECT_FALSE(item.contains("reason")) << c.what << ": " << item.dump();
        } else {
            // Only a part is compared, as the full reason may hold more around it.
            EXPECT_NE(item.value("reason", "").find(c.reason), std::string::npos) << c.what << ": " << item.dump();
        }
    }
    EXPECT_EQ(reply->at("payload").at("missing"), json({unknown}));
    // The case with folders still to be made is restorable, but the check must not create them.
    EXPECT_FALSE(Exists(places + "/new"));
    EXPECT_FALSE(Exists(places + "/free.txt"));
    EXPECT_EQ(ReadFile(places + "/taken.txt"), "someone else's\n");
}
