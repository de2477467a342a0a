/*
 * Runs a real host with auditing switched on, sends it commands over its socket and checks the
 * records that come out. The fixture binds a datagram socket in the journal's place before it
 * starts the host, writes items straight into the host's folder, and reads the audit file back
 * until enough records are there. A test that expects several records counts them as it goes,
 * because the file only grows and the journal entries are consumed one by one, so both must stay
 * in step with the commands sent. The other tests cover the host's own retention run, a start with
 * an unusable audit path, and rsyslog reading the same file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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

// Settings hashes this password for the host and Protected sends it by default, so the two must
// use the same constant.
const std::string Password = "c0rrect-h0rse";
// A raw string literal, since the text holds a backslash that must reach the item's bytes
// unchanged.
const std::string Eicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// A quick Argon2id hash: the tests check records, not the hash's cost.
std::string QuickHash(const std::string& password)
{
    // crypto_pwhash_STRBYTES counts the terminating zero, so the array can be returned as a C
    // string.
    char hash[crypto_pwhash_STRBYTES];
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine. It stands first because hashing needs an initialised
    // library.
    if (sodium_init() < 0 || crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                               crypto_pwhash_MEMLIMIT_MIN) != 0) {
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a string; the failure is recorded and an empty hash goes back.
        ADD_FAILURE() << "cannot make a password hash";
        return {};
    }
    return hash;
}

// Reads the journal's native protocol from a datagram socket bound where
// the host is told the journal listens.
class JournalStandIn {
public:
    // Binds at once, so a sender can deliver as soon as the constructor returns. Entries that
    // arrive before Next is called wait in the socket's queue.
    explicit JournalStandIn(const std::string& path)
    {
        // A datagram socket keeps each entry as one message, so Next needs no framing between
        // entries. SOCK_CLOEXEC keeps the descriptor out of programs that the test starts.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed first, so that the copy below, which leaves out the last byte, is terminated in
        // any case. The path must fit in sun_path less that byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        // With this limit recv fails after 10 seconds instead of blocking the test for good, and
        // Next turns that into an empty map.
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~JournalStandIn() { ::close(fd); }

    // The next entry's fields; a repeated field's values joined by "\n".
    // Empty when none arrives within 10 s.
    std::map<std::string, std::string> Next()
    {
        // One MiB for one datagram: recv drops what does not fit, so an entry must stay below this
        // size to be parsed whole.
        std::vector<char> buffer(1 << 20);
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        std::map<std::string, std::string> fields;
        if (got <= 0) {
            return fields;
        }
        const std::string datagram(buffer.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        while (at < datagram.size()) {
            const std::size_t end = datagram.find('\n', at);
            // Without a line end there is no position to go on from, so parsing stops here; the
            // fields read so far are still returned.
            if (end == std::string::npos) {
                ADD_FAILURE() << "a field without its line end";
                break;
            }
            std::string key = datagram.substr(at, end - at);
            std::string value;
            // The text form is "KEY=value" and a line end. Only the first equals sign separates,
            // so a value may hold more of them. The value is copied before the key is cut to its
            // name.
            if (const auto equals = key.find('='); equals != std::string::npos) {
                value = key.substr(equals + 1);
                key.resize(equals);
                at = end + 1;
            } else {
                // The binary form has the key alone on its line, then the value's length in 8
                // bytes, the value and a line end. It is how a value that itself holds line ends
                // can be sent.
                std::uint64_t length = 0;
                // The length is little-endian, so the loop starts at the highest byte. The cast to
                // unsigned char keeps bytes of 0x80 and above from being sign-extended into the
                // sum.
                for (int i = 7; i >= 0; --i) {
                    length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
                }
                // The length fills end + 1 to end + 8, so the value starts at end + 9. For
                // "MESSAGE" with a value of 5 bytes, end is 7, the value lies at 16 to 20, its
                // line end at 21, and the next field starts at 7 + 9 + 5 + 1 = 22.
                value = datagram.substr(end + 9, length);
                at = end + 9 + length + 1;
            }
            // A key seen for the first time gets an empty slot and no separator; a later value of
            // the same key is put behind a line end. The item list is compared in this joined
            // form.
            auto& slot = fields[key];
            slot += (slot.empty() ? "" : "\n") + value;
        }
        return fields;
    }

private:
    int fd = -1;
};

// A host with a password, its records going to a file and to a stand-in
// journal, over items the test writes.
class AnAuditedHost : public ARunningHost {
protected:
    void SetUp() override
    {
        journal = std::make_unique<JournalStandIn>(journalSocket);
        Start(Settings());
    }

    // Tests take this as a base, change a member and pass it to Start. Each call makes a new hash
    // with its own salt, so the hash text differs between calls while the password stays the same.
    json Settings() const
    {
        return {{"logLevel", 2},
                {"password", {{"hash", QuickHash(Password)}, {"protectedAreas", {64, 128, 256}}}},
                {"scan", {{"testSignatureOnly", true}}},
                {"audit", {{"file", auditFile}, {"journal", "on"}, {"journalSocket", journalSocket}}}};
    }

    // Writes an item file directly, without the host, and returns its path in UTF-8, which serves
    // as the item's id in commands and records. The host learns of it by itself, so a command that
    // works from the store's list needs AwaitListed first.
    std::string Item(const std::string& content, std::int64_t daysAgo = 0, std::string originalPath = {})
    {
        QuaFile::WriteOptions options;
        // Backdates the item in whole days of 86400 seconds: 40 days ago is the present time less
        // 3456000 seconds.
        options.timeStamp = NxTime::FromUnixSeconds(NxTime::Now().ToUnixSeconds() - daysAgo * 86400);
        if (originalPath.empty()) {
            // The counter gives each item its own original path, so that a restore does not meet a
            // file put back for another item.
            originalPath = folder / ("original-" + std::to_string(++written) + ".txt");
        }
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        return Text::ToUtf8(QuaFile::WriteItem(Text::FromUtf8(q), bytes, originalPath, 0640, L"Test.Threat", options));
    }

    // The store lists what its folder watcher has seen: waits until it lists the item.
    void AwaitListed(const std::string& id)
    {
        // A connection of its own, so that the polling replies do not mix with those of the client
        // the test uses.
        Client lister(socket);
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto reply = lister.Call(Command("quarantine.getfiles", "l", {{"start", "1"}, {"end", "1000"}}));
            // Dumping the id as JSON adds its quotes and escapes, so the search finds the id as a
            // complete string of the list and not as a part of a longer one.
            if (reply && reply->at("payload").at("quarantinelist").dump().find(json(id).dump()) != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(20ms); // the watcher reports within two seconds
        }
        ADD_FAILURE() << "the store does not list " << id;
    }

    // The file's records, once it holds at least `count` (after 10 s, what it holds).
    std::vector<json> AwaitRecords(std::size_t count) const
    {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            // Built anew in each round from the whole file, so a record is not counted twice when
            // the file is read again.
            std::vector<json> records;
            std::istringstream lines(ReadFile(auditFile));
            for (std::string line; std::getline(lines, line);) {
                records.push_back(json::parse(line));
            }
            // More records than asked for are returned too. Callers compare the size exactly,
            // which is how a command recorded twice shows up.
            if (records.size() >= count || Clock::now() >= deadline) {
                return records;
            }
            // The record is written as the handler returns, just after the
            // reply: the file is read again until it holds it.
            std::this_thread::sleep_for(5ms);
        }
    }

    // The base class is constructed first, so its folder can be used in these initialisers, and
    // SetUp finds the paths ready.
    std::string q = folder / "q";
    std::string auditFile = folder / "audit.jsonl";
    std::string journalSocket = folder / "journal.sock";
    std::unique_ptr<JournalStandIn> journal;
    int written = 0;
};

// The command comes in by value, so the caller's copy stays without a password. The password goes
// beside the payload, not into it.
json Protected(json command, const std::string& password = Password)
{
    command["password"] = password;
    return command;
}

// All cases run against one host and one growing file, so case number k expects record number k.
// The checks after the loop pick records by position, so a case added or moved near the front
// changes their indices.
TEST_F(AnAuditedHost, RecordsEachCommandThatChangesOrRevealsItemsOnceInTheFileAndTheJournal)
{
    struct Case {
        std::string what;
        // Called only when its case runs, so the items are made after the earlier cases are done.
        // It fills ids with the items that the record should list, which need not be those the
        // command names.
        std::function<json(std::vector<std::string>& ids)> command;
        std::string action;
        std::string outcome;
        // Compared as the beginning of the recorded reason, so a case can leave out a part that
        // varies, such as a path.
        std::string reason;
        // The details the record must hold besides the common fields.
        json details;
    };
    // The deletion of everything has to come first: the refused cases leave their items behind,
    // and a later run would take those along and list more than its own two.
    const std::vector<Case> cases{
        {"a delete of all but one",
         [this](std::vector<std::string>& ids) {
             // This item is named as deselected and must not turn up in the record's items; it is
             // counted in "kept" instead.
             const std::string kept = Item("kept");
             ids = {Item("g"), Item("h")};
             // This command names no items to delete, so the store must know all three of them
             // before it is sent.
             AwaitListed(ids.back());
             AwaitListed(kept);
             return Protected(Command("quarantine.deleteall", "a1", {{"deselected", {kept}}}));
         },
         "deleteall", "success", "", json{{"kept", 1}}},
        {"a delete",
         [this](std::vector<std::string>& ids) {
             ids = {Item("a"), Item("b")};
             return Protected(Command("quarantine.delete", "d1", {{"items", ids}}));
         },
         "delete", "success", "", json::object()},
        {"a delete with a wrong password",
         [this](std::vector<std::string>& ids) {
             // A refused command is recorded with the items it asked for, although nothing happens
             // to them.
             ids = {Item("c")};
             return Protected(Command("quarantine.delete", "d2", {{"items", ids}}), "wrong");
         },
         "delete", "refused", "The password is not correct", json::object()},
        {"a restore without a password",
         [this](std::vector<std::string>& ids) {
             ids = {Item("d")};
             return Command("quarantine.restore", "r1", {{"items", ids}});
         },
         "restore", "refused", "This command requires a password", json::object()},
        {"a restore",
         [this](std::vector<std::string>& ids) {
             // The "via" detail depends on the account: running as root the host restores
             // directly, otherwise through elevation.
             ids = {Item("e")};
             return Protected(Command("quarantine.restore", "r2", {{"items", ids}}));
         },
         "restore", "success", "", json{{"via", ::geteuid() == 0 ? "direct" : "elevation"}}},
        {"a rescan",
         [this](std::vector<std::string>& ids) {
             // The host scans with the test signature only, so this content gives one infected
             // item and zeros in the other three counts.
             ids = {Item(Eicar)};
             return Protected(Command("quarantine.rescan", "s1", {{"items", ids}}));
         },
         "rescan", "success", "", json{{"clean", 0}, {"infected", 1}, {"failed", 0}, {"unverified", 0}}},
        {"a content read for a page of the gateway",
         [this](std::vector<std::string>& ids) {
             // The content has 9 bytes, so reading from offset 2 can give 7 at most. The record is
             // expected to hold the 100 that were asked for, not what was delivered.
             ids = {Item("content f")};
             // The test runs as the host's own account, whose subjects count.
             json command = Protected(
                 Command("host.quarantine.read", "c1", {{"id", ids.front()}, {"offset", 2}, {"length", 100}}));
             // Sent beside the payload, like the password, and recorded as "subject".
             command["throttleSubject"] = "page-7";
             return command;
         },
         "read", "success", "", json{{"offset", 2}, {"length", 100}, {"subject", "page-7"}}},
        {"a content read of no item",
         [this](std::vector<std::string>& ids) {
             // Named like an item of the folder but with no file behind it, so the command fails
             // after the password was accepted and the outcome is "failure", not "refused".
             ids = {q + "/0123456789abcdef0123456789abcdef.qua"};
             return Protected(
                 Command("host.quarantine.read", "c2", {{"id", ids.front()}, {"offset", 0}, {"length", 1}}));
         },
         "read", "failure", "No such item: ", json::object()},
        {"a purge",
         [this](std::vector<std::string>& ids) {
             // At 40 days it is beyond the limit of 30. What earlier cases left is of today, so
             // exactly one deletion is expected.
             ids = {Item("old", 40)};
             AwaitListed(ids.front());
             return Protected(Command("host.quarantine.purge", "p1", {{"olderThanDays", 30}}));
         },
         "purge", "success", "", json{{"dryRun", false}, {"deleted", 1}}},
    };
    Client client(socket);
    ASSERT_TRUE(client.Connected());
    // Counts the records expected so far; it is raised before each wait.
    std::size_t records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ids;
        const json command = c.command(ids);
        const auto reply = client.Call(command, 30s);
        ASSERT_TRUE(reply) << Log();
        const auto all = AwaitRecords(++records);
        // An exact comparison: a surplus record shows here, or at the latest in the next case.
        ASSERT_EQ(all.size(), records) << "one record per command\n" << ReadFile(auditFile);
        const json& record = all.back();
        EXPECT_EQ(record["action"], c.action) << record.dump();
        EXPECT_EQ(record["command"], command["name"]);
        EXPECT_EQ(record["commandId"], command["id"]);
        EXPECT_EQ(record["uid"], ::geteuid());
        // The name is known in advance only for root. For another account the record's own value
        // stands on both sides, and the journal's name is compared with it further down.
        EXPECT_EQ(record["user"], ::geteuid() == 0 ? "root" : record["user"]);
        EXPECT_EQ(record["pid"], ::getpid());
        EXPECT_EQ(record["outcome"], c.outcome) << record.dump();
        // Both "refused" and "failure" must reach the client as an unsuccessful reply.
        EXPECT_EQ(reply->at("success"), c.outcome == "success") << "the reply says the same";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A record without a reason counts as having an empty one.
        EXPECT_EQ(record.value("reason", "").rfind(c.reason, 0), 0u) << record.dump();
        if (c.action != "purge" || c.outcome == "success") {
            std::vector<std::string> listed = record["items"];
            // The order of the items in the record is not part of the promise, so both lists are
            // sorted before they are compared.
            std::sort(listed.begin(), listed.end());
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(listed, ids) << record.dump();
            EXPECT_EQ(record["count"], ids.size());
        }
        // Only the members named in the case are compared; the record may hold others.
        for (const auto& [name, value] : c.details.items()) {
            EXPECT_EQ(record[name], value) << name << " in " << record.dump();
        }
        if (c.action == "rescan") {
            ASSERT_EQ(record["verdicts"].size(), 1u) << record.dump();
            EXPECT_EQ(record["verdicts"][0], "infected " + ids.front() + " Corvisk.Test.EICAR.UNOFFICIAL");
        }
        // The journal got the same record with its structured fields.
        auto entry = journal->Next();
        // The journal is read once per case. An entry too many or too few would shift all later
        // cases, and their action and command checks would fail.
        ASSERT_FALSE(entry.empty()) << "no journal entry";
        // Indexing the map gives an empty string for a missing field, so a missing field fails as
        // a mismatch rather than with an exception.
        EXPECT_EQ(entry["CORVISK_ACTION"], c.action);
        EXPECT_EQ(entry["CORVISK_COMMAND"], command["name"].get<std::string>());
        EXPECT_EQ(entry["CORVISK_UID"], std::to_string(::geteuid()));
        EXPECT_EQ(entry["CORVISK_USER"], record["user"].get<std::string>());
        EXPECT_EQ(entry["CORVISK_PID"], std::to_string(::getpid()));
        EXPECT_EQ(entry["CORVISK_COUNT"], std::to_string(record["count"].get<std::size_t>()));
        EXPECT_EQ(entry["CORVISK_OUTCOME"], c.outcome);
        // For a success both sides are empty, whether the journal left the field out or sent it
        // empty.
        EXPECT_EQ(entry["CORVISK_REASON"], record.value("reason", ""));
        EXPECT_EQ(entry["MESSAGE_ID"], record["messageId"].get<std::string>());
        EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "bus-host");
        // Joined just as Next joins repeated fields, and in the record's own order, so here the
        // journal's order must agree with the file's.
        std::string items;
        for (const auto& id : record["items"]) {
            items += (items.empty() ? "" : "\n") + id.get<std::string>();
        }
        EXPECT_EQ(entry["CORVISK_ITEMS"], items);
    }
    // Queries reveal no content and change nothing: they leave no record,
    // and the next record is the next audited command's.
    ASSERT_TRUE(client.Call(Command("quarantine.getfiles", "l", {{"start", "1"}, {"end", "9"}})));
    ASSERT_TRUE(client.Call(Command("quarantine.getfilecount", "n")));
    ASSERT_TRUE(client.Call(Command("host.quarantine.details", "i", {{"items", {q + "/none.qua"}}})));
    // A delete of nothing is still an audited command, so it marks the end of the queries. Had one
    // of them left a record, the count below would be higher.
    ASSERT_TRUE(client.Call(Protected(Command("quarantine.delete", "last", {{"items", json::array()}}))));
    const auto last = AwaitRecords(records + 1);
    ASSERT_EQ(last.size(), records + 1);
    EXPECT_EQ(last.back()["commandId"], "last");
    EXPECT_EQ(last.back()["count"], 0);
    ++records;

    // Every refused password has one message id, whatever its command.
    const auto all = AwaitRecords(records);
    // Counted from 0, index 2 is the delete with the wrong password and index 3 the restore
    // without one; index 1 is the delete that succeeded.
    ASSERT_EQ(all[2]["outcome"], "refused");
    ASSERT_EQ(all[3]["outcome"], "refused");
    EXPECT_EQ(all[2]["messageId"], all[3]["messageId"]);
    EXPECT_NE(all[1]["messageId"], all[2]["messageId"]) << "a delete's own id differs";
    struct stat info {};
    ASSERT_EQ(::stat(auditFile.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
    // file's 0100640 becomes 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// The first host gets no command and so writes no record. The second start brings the retention
// setting when both items are already in the folder, so the run at start finds them.
TEST_F(AnAuditedHost, RecordsARetentionRunAsTheHostsOwn)
{
    // With a limit of 5 days, the item of 10 days goes and the one of today stays, which gives one
    // record with one deletion.
    const std::string old = Item("old", 10);
    Item("new");
    json settings = Settings();
    settings["retention"] = {{"maxAgeDays", 5}};
    Start(settings);
    const auto records = AwaitRecords(1);
    ASSERT_EQ(records.size(), 1u) << Log();
    EXPECT_EQ(records[0]["action"], "retention");
    EXPECT_EQ(records[0]["command"], "retention");
    EXPECT_EQ(records[0]["uid"], ::geteuid());
    // No client is behind this run, so the process is the host's own, where a command's record
    // names the client's process.
    EXPECT_EQ(records[0]["pid"], host->Pid());
    EXPECT_EQ(records[0]["items"], json::array({old}));
    EXPECT_EQ(records[0]["deleted"], 1);
    EXPECT_EQ(records[0]["outcome"], "success");
    EXPECT_EQ(journal->Next()["CORVISK_ACTION"], "retention");
}

TEST_F(AnAuditedHost, RefusesToStartWhenItsAuditFileCannotBeOpened)
{
    json settings = Settings();
    // The parent folders do not exist, so opening the file cannot succeed whatever the account,
    // root included.
    settings["audit"]["file"] = folder / "no/such/folder/audit.jsonl";
    WriteFile(settingsFile, settings.dump());
    // Started beside the host from SetUp, so it gets its own socket and its own error file; only
    // the settings file is used again.
    HostProcess refused({"--settings", settingsFile, "--socket", folder / "other.sock", "--quarantine", q},
                        folder / "refused.err");
    EXPECT_NE(refused.WaitForExit(), 0);
    EXPECT_NE(ReadFile(folder / "refused.err").find("cannot open the audit file"), std::string::npos)
        << ReadFile(folder / "refused.err");
}

// rsyslog as a log shipper would use it: imfile follows the audit file,
// mmjsonparse parses each line, and the parsed fields go to an output file.
TEST_F(AnAuditedHost, ItsFileIsParsedByRsyslog)
{
    const std::string rsyslogd = "/usr/sbin/rsyslogd";
    // Its modules lie in the multiarch folder of the machine's architecture.
    bool parser = false;
    // With an error code the iterator does not throw when the folder is missing: the loop just has
    // no rounds and the test is skipped.
    std::error_code error;
    // This name hides the fixture's folder inside the loop; after it, folder is the test's own
    // directory again.
    for (const auto& folder : std::filesystem::directory_iterator("/usr/lib", error)) {
        parser = parser || Exists(folder.path() / "rsyslog/mmjsonparse.so");
    }
    if (::access(rsyslogd.c_str(), X_OK) != 0 || !parser) {
        GTEST_SKIP() << "rsyslog with mmjsonparse is not installed (Debian package rsyslog)";
    }
    const std::vector<std::string> ids{Item("a"), Item("b")};
    Client client(socket);
    ASSERT_TRUE(client.Call(Protected(Command("quarantine.delete", "d1", {{"items", ids}}))));
    // The item is already deleted, but the password is checked before that matters, so the record
    // says "refused" and counts 1.
    ASSERT_TRUE(client.Call(Protected(Command("quarantine.delete", "d2", {{"items", {ids.front()}}}), "wrong")));
    // Both records are in the file before rsyslog starts, so it has to read existing content and
    // not only new lines.
    ASSERT_EQ(AwaitRecords(2).size(), 2u);

    const std::string work = folder / "rsyslog";
    std::filesystem::create_directories(work);
    const std::string output = work + "/parsed.txt";
    // The empty cookie makes mmjsonparse accept plain JSON lines without the usual marker in
    // front. Lines that do not parse are not written, so they show up as missing output. The
    // template joins nine fields with bars, items last, so the first record reads
    // "d1|delete|uid|user|pid|2|success||" and then the array.
    WriteFile(work + "/rsyslog.conf", "global(workDirectory=\"" + work +
                                          "\")\n"
                                          "module(load=\"imfile\")\n"
                                          "module(load=\"mmjsonparse\")\n"
                                          "input(type=\"imfile\" file=\"" +
                                          auditFile +
                                          "\" tag=\"corvisk-audit:\" ruleset=\"audit\")\n"
                                          "template(name=\"fields\" type=\"string\" "
                                          "string=\"%$!commandId%|%$!action%|%$!uid%|%$!user%|%$!pid%|%$!count%|%$!"
                                          "outcome%|%$!reason%|%$!items%\\n\")\n"
                                          "ruleset(name=\"audit\") {\n"
                                          "  action(type=\"mmjsonparse\" cookie=\"\")\n"
                                          "  if $parsesuccess == \"OK\" then action(type=\"omfile\" file=\"" +
                                          output +
                                          "\" template=\"fields\")\n"
                                          "}\n");
    const pid_t child = ::fork();
    // The child asks to be killed when its parent ends, so no rsyslogd outlives a test that dies.
    // Option -n keeps it in the foreground, so the process forked here is the one to signal and
    // wait for. If exec fails, _exit leaves without running the test program's own cleanup.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The close-on-exec flag is not copied by dup2, so output and error stay open in rsyslogd
        // while this extra descriptor goes away.
        const int err = ::open((work + "/rsyslogd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0) {
            ::dup2(err, 1);
            ::dup2(err, 2);
        }
        ::execl(rsyslogd.c_str(), rsyslogd.c_str(), "-n", "-f", (work + "/rsyslog.conf").c_str(), "-i",
                (work + "/rsyslogd.pid").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        // The output file is read from its start each time, so lines from the last round must go.
        lines.clear();
        std::istringstream text(Exists(output) ? ReadFile(output) : std::string());
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        if (lines.size() >= 2) {
            break;
        }
        // rsyslog writes its output file in its own time: it is read again until it holds both.
        std::this_thread::sleep_for(20ms);
    }
    ::kill(child, SIGTERM);
    // The wait collects the ended child, so no zombie is left, and comes before the assertions,
    // which may leave the test early.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(lines.size(), 2u) << ReadFile(work + "/rsyslogd.err");
    EXPECT_EQ(lines[0].rfind("d1|delete|" + std::to_string(::geteuid()) + "|", 0), 0u) << lines[0];
    // The two bars after "success" enclose the empty reason.
    EXPECT_NE(lines[0].find("|" + std::to_string(::getpid()) + "|2|success||"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("d2|delete|", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("|1|refused|The password is not correct|"), std::string::npos) << lines[1];
    // rsyslog gives the array back as JSON text.
    const json items = json::parse(lines[0].substr(lines[0].rfind('|') + 1));
    // The text after the last bar is the items field, since the template puts it at the end.
    EXPECT_EQ(items.size(), 2u);
    EXPECT_NE(std::find(items.begin(), items.end(), ids.back()), items.end()) << lines[0];
}

} // namespace
