// The real quarantinectl program against a stand-in host that keeps a small
// store in memory and answers the host's own commands as the protocol says.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "FakeHost.h"
#include "e2e/session/Processes.h"
#include "support/ZipReader.h"

using namespace E2e;
using TestSupport::AesZipEntry;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string Sha256Hex(const std::string& content)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    // Two digits for each of the 32 bytes and one place for the terminating NUL, 65 in all. The
    // NUL is what lets the return statement build the string from a plain char pointer.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    return hex;
}

std::string Base64(const std::string& bytes)
{
    // libsodium's length includes the terminating NUL: 3 bytes need 4 characters and so a buffer
    // of 5, and empty input still needs 1.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL that libsodium wrote, which would otherwise become part of the JSON text. The
    // buffer has at least one byte, so the subtraction cannot wrap.
    text.resize(text.size() - 1);
    return text;
}

// The details go out as they are in the search and details answers. Their size and hash are taken
// when the item is put in, so a later change to the content alone makes the two disagree.
struct Item {
    Json details;
    std::string content;
};

// The items and the host's answers to the commands quarantinectl sends.
class FakeStore {
public:
    using Answer = std::optional<std::pair<bool, Json>>;

    // An id that is there already is replaced, which lets a test put a deleted or altered item
    // back in its first state.
    void Put(const std::string& id, const std::string& filename, const std::string& content, bool clean = false)
    {
        std::lock_guard lock(mutex);
        // "timestamp" and "time" are the same instant, as text and as Unix seconds, and have to be
        // changed together. The mode is octal, so the JSON carries 416, which a restore must turn
        // back into 0640.
        items[id] = {{{"id", id},
                      {"filename", filename},
                      {"originalpath", "/home/user/" + filename},
                      {"threat", "Test.Threat"},
                      {"timestamp", "2026-12-22T15:16:54Z"},
                      {"time", 1797952614},
                      {"clean", clean},
                      {"type", "file"},
                      {"size", content.size()},
                      {"sha256", Sha256Hex(content)},
                      {"mode", 0640},
                      {"uid", 1000},
                      {"gid", 1000}},
                     content};
    }

    // The pair holds success and payload; nullopt means that no answer is sent. The lock is held
    // for the whole command, so a test's own calls see the store before or after a command, not in
    // the middle of one.
    Answer Handle(const Json& command)
    {
        std::lock_guard lock(mutex);
        if (silent) {
            return std::nullopt;
        }
        const std::string name = command["name"];
        const Json& payload = command["payload"];
        // The quarantine.* answers carry numbers and truth values as text, here "2", while the
        // host.quarantine.* ones use real JSON types. The client's JSON output is checked for
        // proper types either way.
        if (name == "quarantine.getfilecount") {
            return Ok({{"filecount", std::to_string(items.size())}});
        }
        if (name == "quarantine.getfiles") {
            const std::size_t first = std::stoul(payload["start"].get<std::string>());
            const std::size_t last = std::stoul(payload["end"].get<std::string>());
            Json list = Json::array();
            std::size_t position = 0;
            for (const auto& [id, item] : items) {
                // The increment stands in the first half of the condition so that skipped items
                // are counted too. Positions start at 1 and include both ends: start "2" and end
                // "50" leave out just the first item.
                if (++position < first || position > last) {
                    continue;
                }
                const Json& d = item.details;
                list.push_back({{"id", id},
                                {"filename", d["filename"]},
                                {"timestamp", d["timestamp"]},
                                {"clean", d["clean"].get<bool>() ? "true" : "false"},
                                {"type", d["type"]}});
            }
            return Ok({{"quarantinelist", list.empty() ? Json("") : list}});
        }
        if (name == "host.quarantine.search") {
            // The real host's filters and orders are its own tests'; this
            // one filters by text in the file name and keeps its order.
            searches.push_back(payload);
            // Without a "text" member the search text is empty, and find() then succeeds at
            // position 0 for every name, so all items match.
            const std::string text = payload.value("text", "");
            std::vector<Json> matching;
            for (const auto& [id, item] : items) {
                if (item.details["filename"].get<std::string>().find(text) != std::string::npos) {
                    matching.push_back(item.details);
                }
            }
            const std::size_t start = payload.value("start", 0u);
            const std::size_t count = payload.value("count", 50u);
            Json page = Json::array();
            // This start counts from 0, unlike the one of quarantine.getfiles. A start past the
            // end gives an empty page, while "matched" and "total" still report the real numbers,
            // which the client's messages about an empty page rely on.
            for (std::size_t i = start; i < matching.size() && i < start + count; ++i) {
                page.push_back(matching[i]);
            }
            return Ok({{"matched", matching.size()}, {"total", items.size()}, {"start", start}, {"items", page}});
        }
        if (name == "host.quarantine.details") {
            // Counted so that a test can show that a listing gets by without this command.
            ++detailsCalls;
            Json found = Json::array();
            Json missing = Json::array();
            for (const auto& id : payload["items"]) {
                if (const auto at = items.find(id); at != items.end()) {
                    found.push_back(at->second.details);
                } else {
                    missing.push_back(id);
                }
            }
            if (missing.empty()) {
                return Ok({{"items", found}});
            }
            // A partly failed lookup is no success but still carries the items that were found, so
            // the client can show those and name the others.
            return std::pair{false, Json{{"errormsg", "No such item"}, {"items", found}, {"missing", missing}}};
        }
        if (name == "host.quarantine.resolve") {
            const std::string prefix = payload["prefix"];
            Json matches = Json::array();
            for (const auto& [id, item] : items) {
                // Ids are paths, so the prefix is compared with the last part alone. "aaaaaa1"
                // matches /q/aaaaaa1111.qua, "aaaaaa" matches both of the fixture's items and
                // "aaa" is too short to count. An item's whole own file name matches at any
                // length.
                if ((prefix.size() >= 6 && fs::path(id).filename().string().starts_with(prefix)) ||
                    item.details["filename"] == prefix) {
                    matches.push_back(id);
                }
            }
            if (matches.empty()) {
                // Reached with a short prefix only when no file name equals it either, so the
                // message about length does not hide a match by name.
                return Error(prefix.size() < 6 ? "An id prefix needs at least 6 characters"
                                               : "No item matches '" + prefix + "'");
            }
            if (matches.size() > 1) {
                return std::pair{false, Json{{"errormsg", "The prefix '" + prefix + "' matches " +
                                                              std::to_string(matches.size()) + " items"},
                                             {"matches", matches}}};
            }
            return Ok({{"id", matches[0]}});
        }
        if (name == "host.quarantine.read") {
            const auto at = items.find(payload["id"]);
            if (at == items.end()) {
                return Error("No such item");
            }
            const std::string& content = at->second.content;
            const std::size_t offset = payload["offset"];
            // One read gives at most 512 KiB, however much is asked for. The first item is a
            // little over 1,228,800 bytes, so the client needs at least three reads for it.
            const std::size_t length = std::min(payload["length"].get<std::size_t>(), std::size_t{524288});
            // substr() throws for an offset beyond the end; the check turns that into an empty
            // part, which is reported with "eof" set.
            const std::string part = offset < content.size() ? content.substr(offset, length) : "";
            // "length" is what was really read, which may be less than asked for. "eof" is already
            // true on the read that reaches the last byte, so no further empty read is needed to
            // notice the end.
            return Ok({{"id", at->first},
                       {"offset", offset},
                       {"length", part.size()},
                       {"size", content.size()},
                       {"data", Base64(part)},
                       {"eof", offset + part.size() >= content.size()}});
        }
        if (name == "quarantine.delete") {
            // Erasing an unknown id does nothing and the answer is the same success, so this reply
            // cannot tell the client which ids were missing.
            for (const auto& id : payload["items"]) {
                items.erase(id.get<std::string>());
            }
            return Ok(Json::object());
        }
        // Changes nothing: the item keeps the clean flag it was put in with, and that is what a
        // test sees after a rescan.
        if (name == "quarantine.rescan") {
            return Ok(Json::object());
        }
        if (name == "quarantine.deleteall") {
            // The items to keep are copied out first and then replace the whole map. Unknown ids
            // are skipped, and without "deselected" nothing is kept.
            std::map<std::string, Item> kept;
            for (const auto& id : payload.value("deselected", Json::array())) {
                if (const auto at = items.find(id); at != items.end()) {
                    kept.insert(*at);
                }
            }
            items = std::move(kept);
            return Ok(Json::object());
        }
        if (name == "host.quarantine.purge" || name == "host.quarantine.purgeplan") {
            // Refusing a dry run under the real purge command makes a test fail if the client does
            // not send it as a purge plan. The refusal comes before the payload is recorded.
            if (name == "host.quarantine.purge" && payload["dryRun"] == true) {
                return Error("a dry run goes to the purge plan, which needs no password");
            }
            lastPurge = payload;
            // Lists all items whatever their age and deletes none, even for a real purge. Tests of
            // purging therefore check the payload that arrived and the client's output, not what
            // is left in the store.
            Json gone = Json::array();
            for (const auto& [id, item] : items) {
                gone.push_back({{"id", id},
                                {"filename", item.details["filename"]},
                                {"time", 1797952614},
                                {"size", item.content.size()}});
            }
            return Ok({{"dryRun", payload["dryRun"]}, {"items", gone}, {"deleted", 0}, {"failed", Json::array()}});
        }
        // An unknown name gets an answer instead of silence, so a mistyped command shows up as an
        // error at once and not as a timeout.
        return Error("Unknown command");
    }

    bool Has(const std::string& id)
    {
        std::lock_guard lock(mutex);
        return items.count(id) != 0;
    }
    void Corrupt(const std::string& id)
    {
        std::lock_guard lock(mutex);
        items[id].content[0] ^= 1;
    }

    // The payloads of the searches so far, and how many details commands came.
    std::vector<Json> Searches()
    {
        // Returns a copy made under the lock, so the caller can go through it while the host's
        // thread adds more searches.
        std::lock_guard lock(mutex);
        return searches;
    }
    int DetailsCalls()
    {
        std::lock_guard lock(mutex);
        return detailsCalls;
    }

    Json LastPurge()
    {
        std::lock_guard lock(mutex);
        return lastPurge;
    }

    // A host that accepts commands and never answers them.
    void FallSilent()
    {
        std::lock_guard lock(mutex);
        silent = true;
    }

private:
    // Neither this nor Error takes the lock: Handle holds it when it calls them, and a std::mutex
    // must not be locked twice by one thread.
    static Answer Ok(Json payload) { return std::pair{true, std::move(payload)}; }
    static Answer Error(const std::string& text) { return std::pair{false, Json{{"errormsg", text}}}; }

    // The fake host answers on its own thread.
    std::mutex mutex;
    bool silent = false;
    std::vector<Json> searches;
    int detailsCalls = 0;
    Json lastPurge;
    // The map's order by id is the order of every listing here. The expected outputs and positions
    // rest on it: aaaaaa1111 is item 1 and aaaaaa2222 is item 2.
    std::map<std::string, Item> items;
};

// The two ids share their first six characters, so the shortest prefix allowed is ambiguous and
// the seventh character decides.
const std::string firstId = "/q/aaaaaa1111.qua";
const std::string secondId = "/q/aaaaaa2222.qua";
// Over two chunks of the host's read, to see them put together in order.
const std::string firstContent = [] {
    std::string content;
    // The numbered lines differ from one another, so a chunk that is repeated, lost or out of
    // place changes the content. The size is checked before each line is added, so the text ends
    // with a whole line at or just above 1200 KiB, shown as 1.2 MiB.
    for (int i = 0; content.size() < 1200 * 1024; ++i) {
        content += "line " + std::to_string(i) + '\n';
    }
    return content;
}();

class AClient : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before Put, which hashes the content. sodium_init() returns 1 when the
        // library is already initialised, as in later tests of the same process, so just a
        // negative result is a failure.
        ASSERT_GE(sodium_init(), 0);
        store.Put(firstId, "first.txt", firstContent);
        // The explicit length of 14 keeps the NUL and what follows it; a plain literal would end
        // after "second". This is the one item marked clean, so outputs show both values.
        store.Put(secondId, "second.bin", std::string("second\0content", 14), true);
    }

    // Runs the program as a new process. The socket option goes in front, so a test can still pass
    // another --socket among its own arguments.
    Outcome Ctl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {ctl, "--socket", socket.string()});
        return E2e::Run(arguments);
    }

    // The order of these members matters. The host needs the socket path and the store when it is
    // built, and destruction runs backwards: the host goes first, while the store its callback
    // uses still exists, and the folder last.
    TempFolder temp;
    fs::path socket = temp / "bus.sock";
    FakeStore store;
    TestSupport::FakeHost host{socket.string(), [this](const Json& command) { return store.Handle(command); }};
};

TEST_F(AClient, GivesUpWithExitCode3WhenTheHostDoesNotAnswerInTime)
{
    store.FallSilent();
    // One second is enough to show the timeout and keeps the test short. Exit code 3 sets a host
    // that cannot be talked to apart from wrong arguments, which end with 2.
    const auto outcome = Ctl({"--timeout", "1", "count"});
    EXPECT_EQ(outcome.exitCode, 3) << outcome;
    EXPECT_EQ(outcome.err, "quarantinectl: the host did not answer within 1 s (--timeout SECONDS waits longer)\n");
}

TEST_F(AClient, TakesAUniquePrefixOfTheQuaFileNameOrTheItemsOwnFileNameForAnId)
{
    // "out" is just the beginning of what show prints, enough to see which item was chosen, while
    // "err" must match in full.
    const struct {
        std::string prefix;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"aaaaaa1", 0, "Id:            " + firstId + "\n", ""},
        {"aaaaaa1111.qua", 0, "Id:            " + firstId + "\n", ""},
        {"second.bin", 0, "Id:            " + secondId + "\n", ""},
        {"aaaaaa", 2, "",
         "quarantinectl: The prefix 'aaaaaa' matches 2 items\n  " + firstId + "\n  " + secondId + "\n"},
        {"zzzzzz", 2, "", "quarantinectl: No item matches 'zzzzzz'\n"},
        {"aaa", 2, "", "quarantinectl: An id prefix needs at least 6 characters\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = Ctl({"show", c.prefix});
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.prefix << '\n' << outcome;
        EXPECT_EQ(outcome.out.substr(0, c.out.size()), c.out) << c.prefix << '\n' << outcome;
        EXPECT_EQ(outcome.err, c.err) << c.prefix;
    }
}

TEST_F(AClient, ListsItemsWithTheirThreatsFromTheSearchPageAlone)
{
    // The columns are padded to the widest entry, here the ten characters of second.bin, and two
    // spaces follow.
    const std::string header = "FILE NAME   TIME                  CLEAN  TYPE  THREAT       ID\n";
    const std::string first = "first.txt   2026-12-22T15:16:54Z  false  file  Test.Threat  " + firstId + "\n";
    const std::string second = "second.bin  2026-12-22T15:16:54Z  true   file  Test.Threat  " + secondId + "\n";
    const auto all = Ctl({"list", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(all.out, header + first + second);
    // Positions on the command line start at 1 and the default page ends at 50. Position 2 thus
    // becomes start 1 in the search, and positions 2 to 50 become a count of 49.
    const auto page = Ctl({"list", "--start", "2"});
    EXPECT_EQ(page.exitCode, 0) << page;
    EXPECT_EQ(page.out, header + second);
    EXPECT_EQ(page.err, "");
    // The threat column must come from the search answer itself, without a second command for the
    // details.
    EXPECT_EQ(store.DetailsCalls(), 0);
    const auto searches = store.Searches();
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].dump(), R"({"sort":"time","reverse":false,"start":0,"count":1000})");
    EXPECT_EQ(searches[1].dump(), R"({"sort":"time","reverse":false,"start":1,"count":49})");
}

TEST_F(AClient, SendsTheListsFiltersAndOrderAndSaysHowManyMatch)
{
    // The store filters by text alone, so the other options are checked through the payload.
    // Positions 1 to 1500 are more than one search asks for; the count is cut to 1000, and one
    // search is enough because a single item matches.
    const auto filtered = Ctl({"list", "--grep", "second", "--threat", "Test", "--clean", "--type", "file", "--since",
                               "2026-12-01T00:00:00Z", "--until", "2027-01-01T00:00:00Z", "--sort", "name", "--reverse",
                               "--end", "1500"});
    EXPECT_EQ(filtered.exitCode, 0) << filtered;
    EXPECT_EQ(filtered.out, "FILE NAME   TIME                  CLEAN  TYPE  THREAT       ID\n"
                            "second.bin  2026-12-22T15:16:54Z  true   file  Test.Threat  " +
                                secondId + "\n1 of 2 items match.\n");
    ASSERT_EQ(store.Searches().size(), 1u);
    // Both dates arrive as Unix seconds in UTC: 1796083200 is the start of 1 December 2026 and
    // 1798761600 lies 31 days later. Comparing the dumped text also fixes the order of the
    // members.
    EXPECT_EQ(store.Searches()[0].dump(),
              R"({"text":"second","threat":"Test","clean":true,"type":"file","since":1796083200,)"
              R"("until":1798761600,"sort":"name","reverse":true,"start":0,"count":1000})");

    // Both file names contain an "s", so the second case has two matches and a start behind them,
    // which calls for another message than no match at all. With --ids or --json the output holds
    // no sentence that a script would stumble over.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"list", "--grep", "none such"}, "No items match; the quarantine holds 2 items.\n"},
        {{"list", "--grep", "s", "--start", "3"}, "No items from position 3 on: 2 of 2 items match.\n"},
        {{"list", "--grep", "first", "--ids"}, firstId + "\n"},
        {{"--json", "list", "--grep", "none such"}, "[]\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = Ctl(c.arguments);
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        EXPECT_EQ(outcome.out, c.out) << outcome;
    }
}

TEST_F(AClient, SaysWhichIdsOfADeleteWereNotInTheQuarantine)
{
    // The item that exists is deleted although the other is missing; the exit code 1 reports the
    // incomplete result.
    const auto both = Ctl({"delete", "aaaaaa1", "/q/missing.qua"});
    EXPECT_EQ(both.exitCode, 1) << both;
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err, "quarantinectl: 1 item deleted; 1 was not in the quarantine: /q/missing.qua\n");
    EXPECT_FALSE(store.Has(firstId));

    const auto none = Ctl({"delete", "/q/missing.qua"});
    EXPECT_EQ(none.exitCode, 1) << none;
    EXPECT_EQ(none.err, "quarantinectl: 0 items deleted; 1 was not in the quarantine: /q/missing.qua\n");

    const auto found = Ctl({"delete", secondId});
    EXPECT_EQ(found.exitCode, 0) << found;
    EXPECT_EQ(found.out, "1 item deleted.\n");
}

TEST_F(AClient, ShowsTimesInUtcOrWithLocalInTheLocalZoneAlike)
{
    ::setenv("TZ", "Europe/Berlin", 1);
    // The zone set above must not show without --local. The total covers both items, but the 14
    // bytes of the second vanish in the rounding to 1.2 MiB.
    const auto purge = Ctl({"purge", "--older-than", "30d", "--dry-run"});
    EXPECT_EQ(purge.exitCode, 0) << purge;
    EXPECT_EQ(purge.out, "Would delete 2 items (1.2 MiB):\n"
                         "  2026-12-22T15:16:54Z  1.2 MiB  first.txt   " +
                             firstId +
                             "\n"
                             "  2026-12-22T15:16:54Z     14 B  second.bin  " +
                             secondId + "\n");
    // Berlin is one hour ahead of UTC in December, so 15:16:54Z turns into 16:16:54+01:00.
    const std::string local = "2026-12-22T16:16:54+01:00";
    // --local is accepted before the command as well as after it.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--local", "purge", "--older-than", "30d", "--dry-run"},
                                               {"--local", "list"},
                                               {"show", "aaaaaa1", "--local"}}) {
        const auto outcome = Ctl(arguments);
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        EXPECT_NE(outcome.out.find(local), std::string::npos) << arguments[1] << '\n' << outcome;
        // The UTC time must be gone altogether, which catches an output that converts one place
        // and leaves another.
        EXPECT_EQ(outcome.out.find("15:16:54"), std::string::npos) << arguments[1] << '\n' << outcome;
    }
    ::unsetenv("TZ");
}

TEST_F(AClient, CountsWhatItDeletesAndSaysWhereAPageLiesBeyondTheEnd)
{
    const auto beyond = Ctl({"list", "--start", "5"});
    EXPECT_EQ(beyond.exitCode, 0) << beyond;
    EXPECT_EQ(beyond.out, "No items from position 5 on: the quarantine holds 2 items.\n");

    // A prefix, the full id and a longer prefix all mean the same item, so it must be counted once
    // and not three times.
    const auto twice = Ctl({"delete", "aaaaaa1", firstId, "aaaaaa11"});
    EXPECT_EQ(twice.exitCode, 0) << twice;
    EXPECT_EQ(twice.out, "1 item deleted.\n");

    // The first item was deleted just above. With it back and a third one added the store holds
    // three items, so keeping one leaves two to delete.
    store.Put(firstId, "first.txt", firstContent);
    store.Put("/q/bbbbbb3333.qua", "third.txt", "third\n");
    const auto kept = Ctl({"delete-all", "--keep", "aaaaaa2", "--yes"});
    EXPECT_EQ(kept.exitCode, 0) << kept;
    EXPECT_EQ(kept.out, "Deleted 2 items; kept 1 item.\n");
    EXPECT_TRUE(store.Has(secondId));

    // The store now holds the kept second item and this one, hence the count of 2 below.
    store.Put(firstId, "first.txt", firstContent);
    const auto all = Ctl({"--json", "delete-all", "--yes"});
    EXPECT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(Json::parse(all.out)["deleted"], 2) << all;
    EXPECT_FALSE(store.Has(secondId));
}

TEST_F(AClient, PurgesWithTheRetentionsMeaningOfZeroAndAsksBeforePurgingEverything)
{
    // --max-total 0 is no size limit, as retention.maxTotalBytes 0 is.
    const auto ageOnly = Ctl({"purge", "--older-than", "1y", "--max-total", "0", "--dry-run"});
    EXPECT_EQ(ageOnly.exitCode, 0) << ageOnly;
    // A year is sent as 365 days, and the limit of zero does not appear in the payload at all.
    EXPECT_EQ(store.LastPurge(), Json({{"olderThanDays", 365.0}, {"dryRun", true}}));

    // Standard input is no terminal here: every item goes only with --yes.
    const auto unasked = Ctl({"purge", "--older-than", "0"});
    EXPECT_EQ(unasked.exitCode, 2) << unasked;
    EXPECT_EQ(unasked.err,
              "quarantinectl: purge --older-than 0 deletes every item; add --yes to do it without a question\n");
    EXPECT_EQ(store.LastPurge(), Json({{"olderThanDays", 365.0}, {"dryRun", true}})) << "nothing was sent";
    // A dry run deletes nothing, so it needs no --yes even when it covers every item. "0s" is
    // accepted as another way to write zero.
    EXPECT_EQ(Ctl({"purge", "--older-than", "0s", "--dry-run"}).exitCode, 0);
    const auto confirmed = Ctl({"purge", "--older-than", "0", "--yes"});
    EXPECT_EQ(confirmed.exitCode, 0) << confirmed;
    EXPECT_EQ(store.LastPurge(), Json({{"olderThanDays", 0.0}, {"dryRun", false}}));
}

TEST_F(AClient, PrintsJsonWithProperTypesForEachCommand)
{
    const fs::path folder = temp / "restored";
    fs::create_directories(folder);
    // The cases share one store and run in this order. delete-all comes last because it removes
    // the second item, which earlier cases count, show, restore and export.
    const struct {
        std::vector<std::string> arguments;
        std::function<void(const Json&)> check;
    } cases[] = {
        {{"count"}, [](const Json& j) { EXPECT_EQ(j["count"], 2); }},
        {{"list"},
         [](const Json& j) {
             ASSERT_EQ(j.size(), 2u);
             EXPECT_EQ(j[0]["clean"], false);
             EXPECT_EQ(j[1]["clean"], true);
             EXPECT_EQ(j[0]["threat"], "Test.Threat");
         }},
        {{"list", "--all", "--ids"},
         [](const Json& j) {
             EXPECT_EQ(j, Json({firstId, secondId}));
         }},
        {{"show", "aaaaaa2"},
         [](const Json& j) {
             EXPECT_EQ(j["items"][0]["size"], 14);
             EXPECT_EQ(j["items"][0]["clean"], true);
             EXPECT_EQ(j["missing"], Json::array());
         }},
        {{"rescan", "aaaaaa2"}, [](const Json& j) { EXPECT_EQ(j["items"][0]["clean"], true); }},
        {{"restore", "aaaaaa2", "--to", folder.string()},
         [&](const Json& j) { EXPECT_EQ(j["restored"][0]["file"], (folder / "second.bin").string()); }},
        {{"export", "aaaaaa2", "--to", (temp / "x.zip").string()}, [](const Json& j) { EXPECT_EQ(j["size"], 14); }},
        {{"purge", "--older-than", "30d", "--dry-run"},
         [](const Json& j) {
             EXPECT_EQ(j["dryRun"], true);
             EXPECT_EQ(j["items"].size(), 2u);
             EXPECT_EQ(j["items"][0]["timestamp"], "2026-12-22T15:16:54Z");
         }},
        {{"--version"}, [](const Json& j) { EXPECT_TRUE(j["version"].is_string()); }},
        {{"delete-all", "--keep", "aaaaaa1", "--yes"}, [](const Json& j) { EXPECT_EQ(j["kept"], Json({firstId})); }},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = Ctl(arguments);
        SCOPED_TRACE(c.arguments.front());
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        // With exceptions turned off, text that is not JSON gives a discarded value, so the next
        // check can print the output instead of ending in an exception.
        const Json parsed = Json::parse(outcome.out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << outcome.out;
        c.check(parsed);
    }
}

TEST_F(AClient, AnswersInJsonAlsoWhenItFails)
{
    // An empty error means that any text will do. That case names a socket that does not exist,
    // and its --socket has to win over the one that Ctl puts in front.
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string error;
    } cases[] = {
        {{"show", "zzzzzz"}, 2, "No item matches 'zzzzzz'"},
        {{"list", "--start", "x"}, 2, "--start needs a position from 1 to 4294967295, not 'x'"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate' (see quarantinectl --help)"},
        {{"--socket", (temp / "nothing.sock").string(), "count"}, 3, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = Ctl(arguments);
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
        const Json parsed = Json::parse(outcome.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << outcome;
        // The object repeats the exit code of the process, and the two must agree.
        EXPECT_EQ(parsed["exitCode"], c.exitCode);
        ASSERT_TRUE(parsed["error"].is_string());
        if (!c.error.empty()) {
            EXPECT_EQ(parsed["error"], c.error);
        }
        // The same message goes to standard error with the program's name before it, so --json
        // does not silence it there.
        EXPECT_EQ(outcome.err, "quarantinectl: " + parsed["error"].get<std::string>() + "\n");
    }

    // An id that is not an item is named under "missing", as delete names it.
    const auto shown = Ctl({"--json", "show", "aaaaaa1", "/q/missing.qua"});
    EXPECT_EQ(shown.exitCode, 1) << shown;
    const Json parsed = Json::parse(shown.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << shown;
    ASSERT_EQ(parsed["items"].size(), 1u);
    EXPECT_EQ(parsed["items"][0]["id"], firstId);
    EXPECT_EQ(parsed["missing"], Json({"/q/missing.qua"}));
}

TEST_F(AClient, ExportsTheContentIntoAnAes256ZipAndNeverOverAnExistingFile)
{
    const fs::path zip = temp / "sample.zip";
    // No password is given, so the default "infected" applies. The reads below show that it opens
    // the entry and that another password gives nothing.
    const auto exported = Ctl({"export", "aaaaaa1", "--to", zip.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported;
    EXPECT_EQ(AesZipEntry(zip, "first.txt", "infected"), firstContent);
    EXPECT_EQ(AesZipEntry(zip, "first.txt", "wrong"), std::nullopt);
    const auto metadata = AesZipEntry(zip, "metadata.json", "infected");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(Json::parse(*metadata)["sha256"], Sha256Hex(firstContent));

    const auto chosen = Ctl({"export", "aaaaaa2", "--to", (temp / "chosen.zip").string(), "--password", "s3cret"});
    ASSERT_EQ(chosen.exitCode, 0) << chosen;
    EXPECT_EQ(AesZipEntry(temp / "chosen.zip", "second.bin", "s3cret"), std::string("second\0content", 14));

    // Exports the other item to the same path, so overwriting would replace first.txt; the read
    // below proves that the old archive is intact.
    const auto again = Ctl({"export", "aaaaaa2", "--to", zip.string()});
    EXPECT_EQ(again.exitCode, 1) << again;
    EXPECT_EQ(AesZipEntry(zip, "first.txt", "infected"), firstContent);

    // The ZIP writer's own reason for a failure reaches the message whole.
    const fs::path nowhere = temp / "missing" / "x.zip";
    const auto failed = Ctl({"export", "aaaaaa2", "--to", nowhere.string()});
    EXPECT_EQ(failed.exitCode, 1) << failed;
    EXPECT_EQ(failed.err,
              "quarantinectl: cannot make a file beside " + nowhere.string() + ": No such file or directory\n");

    // The altered byte leaves the size as it was, so the hash alone can reveal it.
    store.Corrupt(firstId);
    const auto corrupt = Ctl({"export", "aaaaaa1", "--to", (temp / "corrupt.zip").string()});
    EXPECT_EQ(corrupt.exitCode, 1) << corrupt;
    EXPECT_NE(corrupt.err.find("does not match its SHA-256"), std::string::npos) << corrupt;
    EXPECT_FALSE(fs::exists(temp / "corrupt.zip"));
    // The socket, sample.zip and chosen.zip make three. A temporary file left behind by one of the
    // failed exports would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), {}), 3) << "only the socket and the two ZIPs";
}

TEST_F(AClient, ExportsSeveralItemsIntoOneZipThatUnzipAndPythonOpenWithTheLegacyEncryption)
{
    const fs::path zip = temp / "both.zip";
    const auto exported = Ctl({"export", "aaaaaa1", "aaaaaa2", "--legacy-zip", "--to", zip.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported;
    // Compares the first line alone; the hint about programs that open the archive is looked for
    // separately.
    EXPECT_EQ(exported.out.substr(0, exported.out.find('\n')),
              "Exported 2 items (1.2 MiB) to " + zip.string() +
                  ", encrypted with traditional ZIP encryption under the password \"infected\".");
    EXPECT_NE(exported.out.find("unzip -P, Python's zipfile"), std::string::npos) << exported;

    // Each item in a folder named after its item file, its content over
    // several pieces of the host's read put together in order.
    const std::string firstEntry = "aaaaaa1111/first.txt";
    const auto unzipped = E2e::Run({"/usr/bin/unzip", "-P", "infected", "-p", zip.string(), firstEntry});
    EXPECT_EQ(unzipped.exitCode, 0) << unzipped.err;
    // A plain truth check keeps more than a mebibyte of content out of the failure message and
    // prints the length instead.
    EXPECT_TRUE(unzipped.out == firstContent) << "unzip gave " << unzipped.out.size() << " bytes";
    EXPECT_NE(E2e::Run({"/usr/bin/unzip", "-P", "wrong", "-p", zip.string(), firstEntry}).exitCode, 0);

    const std::string read = "import sys, zipfile\n"
                             "archive = zipfile.ZipFile(sys.argv[1])\n"
                             "archive.setpassword(b'infected')\n"
                             "print(' '.join(archive.namelist()))\n"
                             "sys.stdout.buffer.write(archive.read(sys.argv[2]))\n";
    // With -c the script's own arguments start at sys.argv[1]: the archive, then the entry to
    // read. The folders matter for the listing, since both items bring a metadata.json.
    const auto python = E2e::Run({"/usr/bin/python3", "-c", read, zip.string(), "aaaaaa2222/second.bin"});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    EXPECT_EQ(python.out, "aaaaaa1111/first.txt aaaaaa1111/metadata.json aaaaaa2222/second.bin "
                          "aaaaaa2222/metadata.json\n" +
                              std::string("second\0content", 14));

    // The default is still AES-256, for several items too.
    const fs::path aes = temp / "aes.zip";
    // The ids are given in reverse of the store's order, and the first entry of "items" must be
    // the one named first here.
    const auto json = Ctl({"--json", "export", "aaaaaa2", "aaaaaa1", "--to", aes.string()});
    ASSERT_EQ(json.exitCode, 0) << json;
    const Json parsed = Json::parse(json.out);
    EXPECT_EQ(parsed["encryption"], "AES-256");
    // Adds up the contents of both items; the metadata entries are not counted.
    EXPECT_EQ(parsed["size"], firstContent.size() + 14);
    ASSERT_EQ(parsed["items"].size(), 2u);
    EXPECT_EQ(parsed["items"][0]["entries"], Json({"aaaaaa2222/second.bin", "aaaaaa2222/metadata.json"}));
    EXPECT_EQ(AesZipEntry(aes, "aaaaaa1111/first.txt", "infected"), firstContent);
    const auto metadata = AesZipEntry(aes, "aaaaaa1111/metadata.json", "infected");
    ASSERT_TRUE(metadata);
    // The name is relative to the item's folder, so it lacks the "aaaaaa1111/" that the archive
    // entry has.
    EXPECT_EQ(Json::parse(*metadata)["contentEntry"], "first.txt");

    // One id that is not an item: nothing is written.
    const fs::path none = temp / "none.zip";
    // Unlike delete and restore, which do what they can, an export with one unknown id is refused
    // as a whole.
    const auto missing = Ctl({"export", "aaaaaa1", "/q/missing.qua", "--to", none.string()});
    EXPECT_EQ(missing.exitCode, 1) << missing;
    EXPECT_EQ(missing.err, "quarantinectl: not in the quarantine: /q/missing.qua; nothing was exported\n");
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(AClient, RestoresACopyIntoAFolderAndNeverOverAnExistingFile)
{
    const fs::path folder = temp / "restored";
    fs::create_directories(folder);
    // Takes the name that the second item would be restored to, so one of the two restores must
    // fail without stopping the other.
    WriteFile(folder / "second.bin", "mine\n");

    const auto restored = Ctl({"restore", "aaaaaa1", "aaaaaa2", "--to", folder.string()});
    EXPECT_EQ(restored.exitCode, 1) << restored;
    EXPECT_EQ(ReadFile(folder / "first.txt"), firstContent);
    // The permissions come from the mode recorded in the item's details, not from the defaults of
    // the process.
    EXPECT_EQ(fs::status(folder / "first.txt").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(ReadFile(folder / "second.bin"), "mine\n");
    EXPECT_NE(restored.err.find("second.bin: it exists already"), std::string::npos) << restored;
    // Restoring into a folder makes a copy, so the item stays in the quarantine.
    EXPECT_TRUE(store.Has(firstId));

    store.Corrupt(firstId);
    // Without this the restore would already fail because the file exists, and the check of the
    // hash would not be reached.
    fs::remove(folder / "first.txt");
    const auto corrupt = Ctl({"restore", "aaaaaa1", "--to", folder.string()});
    EXPECT_EQ(corrupt.exitCode, 1) << corrupt;
    EXPECT_NE(corrupt.err.find("does not match its SHA-256"), std::string::npos) << corrupt;
    // second.bin alone remains: neither a damaged first.txt nor a partly written temporary file
    // may be left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "only the file that was there";
}

} // namespace
