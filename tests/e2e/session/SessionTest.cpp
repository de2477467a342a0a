/*
 * Drives the real host and client programs as child processes on temporary folders and checks exit
 * codes, output texts and the files left behind. A typical test writes the settings file, starts
 * the host, puts files into quarantine with the client's add command and then sends further
 * commands, while the fixture's teardown stops the host. Settings have to be written before the
 * host starts, because host and clients are both given that file's path. Adding works without a
 * running host, so a running one learns of new items a little later, and tests poll its count
 * before they rely on it. Tests with a setuid program or a second user need root and otherwise
 * skip.
 */
#include <gtest/gtest.h>

#include <grp.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/statvfs.h>

#include "e2e/session/Processes.h"
#include "support/ZipReader.h"

using namespace E2e;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A final line end opens no further line, so "a\nb\n" gives two entries and empty text gives none.
// Callers that index the result or take its front have to know first that there is output.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One bus-host on temporary folders, with quarantinectl pointed at it.
class ASession : public testing::Test {
protected:
    // WriteFile creates no parent folders, so both exist before a test writes. Settings and host
    // are left to the test, since tests differ in password, program folder and the account the
    // host runs as.
    void SetUp() override
    {
        fs::create_directories(var / "quarantine");
        fs::create_directories(sources);
    }

    void TearDown() override
    {
        // Also runs after a failed assertion or a skip, when there may be no host yet. SIGTERM has
        // to lead to exit code 0 within 15 s; a host that dies by the signal, or that Wait has to
        // kill, gives -1 and fails the test.
        if (host) {
            host->Signal(SIGTERM);
            EXPECT_EQ(host->Wait(15s), 0) << host->Err();
        }
    }

    void WriteSettings(Json extra = Json::object())
    {
        // Level 0: the test follows the host's per-connection lines. The
        // engine has only the product's test signatures here.
        Json settings = {{"dataDirectory", var.string()}, {"logLevel", 0}, {"scan", {{"testSignatureOnly", true}}}};
        // Replaces whole top-level keys and does not merge nested objects: an `extra` with its own
        // "scan" would drop testSignatureOnly along with the old "scan".
        settings.update(extra);
        WriteFile(settingsFile, settings.dump(2), 0644);
    }

    // A copy of Elevon.exe in a program folder of the test's own, trusting the
    // host's quarantine folder and serving the host's account; gives the folder.
    // Without it, a host that is not root would run the build's copy, which
    // trusts only the build's settings.
    fs::path ElevationProgram(std::optional<RunAs> host = std::nullopt, mode_t mode = 0755)
    {
        // Inside this method `host` is the account passed in and hides the fixture's child process
        // of the same name. The copy below throws when the file exists already, so a test can call
        // this once.
        const fs::path program = temp / "program";
        fs::create_directories(program);
        fs::permissions(program, static_cast<fs::perms>(0755));
        fs::copy_file(CORVISK_ELEVON, program / "Elevon.exe");
        // chmod ignores the umask and can set the setuid bit, so the file ends up with exactly
        // `mode`, for example 04755 for a program that runs as its owner.
        EXPECT_EQ(::chmod((program / "Elevon.exe").c_str(), mode), 0);
        // The allowed user is a numeric uid: that of the account given, or the test's own
        // effective uid when the host will run as the test does.
        const Json settings = {{"quarantineDirectory", (var / "quarantine").string()},
                               {"elevation", {{"allowedUser", host ? host->uid : ::geteuid()}}}};
        WriteFile(program / "corvisk.json", settings.dump(), 0644);
        return program;
    }

    void StartHost(std::optional<RunAs> as = std::nullopt)
    {
        host = std::make_unique<Child>(std::vector<std::string>{busHost, "--settings", settingsFile.string()}, as,
                                       temp.Path());
        // A started process is not yet a host that answers, so clients ask for the count until one
        // of them succeeds. After this the test can send commands without waiting for the socket.
        ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).exitCode == 0; })) << host->Err();
    }

    Outcome Ctl(std::vector<std::string> arguments, std::optional<RunAs> as = std::nullopt) const
    {
        // The program and the settings come first, so `arguments` may begin with further global
        // options such as --json or --password-file, ahead of the command. The vector is taken by
        // value because it is changed here.
        arguments.insert(arguments.begin(), {ctl, "--settings", settingsFile.string()});
        // The qualifier is needed: testing::Test has a member named Run, which an unqualified call
        // would find first. Run waits up to 30 s, then kills the client, and the exit code is -1.
        return E2e::Run(arguments, as);
    }

    // Settings that protect the areas with the password "open sesame".
    void WriteSettingsWithPassword(const Json& protectedAreas)
    {
        // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on
        // failure. Several tests of one process come through here, so 1 has to pass as well.
        ASSERT_EQ(sodium_init() >= 0, true);
        std::array<char, crypto_pwhash_STRBYTES> hash{};
        // 11 is the length of "open sesame" without its terminator. The lowest cost limits keep
        // the hashing short. The result is a null-terminated string, so hash.data() can go into
        // the JSON as it is.
        ASSERT_EQ(
            crypto_pwhash_str(hash.data(), "open sesame", 11, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN),
            0);
        WriteSettings({{"password", {{"hash", hash.data()}, {"protectedAreas", protectedAreas}}}});
    }

    // Quarantines a new file (holding its name and a line end unless
    // `content` is given) into the empty store and waits until the host
    // counts it; gives its id, or "" when that failed.
    std::string AddTheFirstItem(const std::string& name, const std::optional<std::string>& content = std::nullopt)
    {
        WriteFile(sources / name, content.value_or(name + "\n"));
        const auto ids = Add({sources / name});
        // EXPECT and not ASSERT, because the fatal assertions return without a value and do not
        // compile in a function that returns a string. Failure reaches the caller as "", which it
        // has to check.
        EXPECT_EQ(ids.size(), 1u);
        // The host's count must become exactly 1, so this helper fits an empty store only; with
        // one item already there it would wait for a count that never comes.
        EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "1\n"; }));
        return ids.size() == 1 ? ids.front() : std::string();
    }

    // Gives what the client printed, one id per line. An id is the path of the item's file in the
    // quarantine, which is why tests pass ids to fs::exists and chmod. When adding fails there are
    // fewer ids than files, so callers compare the sizes before they index.
    std::vector<std::string> Add(const std::vector<fs::path>& files)
    {
        std::vector<std::string> arguments{"add"};
        for (const auto& file : files) {
            arguments.push_back(file.string());
        }
        const auto added = Ctl(arguments);
        EXPECT_EQ(added.exitCode, 0) << added;
        return Lines(added.out);
    }

    // A setuid-root copy of Elevon.exe in a program folder that only root may
    // write, serving the session's quarantine for a host running as nobody,
    // and an empty folder `target` that only root may write. Gives why that
    // cannot be done here, or nothing.
    std::string InstallElevationProgram()
    {
        // Changing owners and running the host as another user both take root. The reason is
        // returned and not skipped on here, because GTEST_SKIP leaves only the function it stands
        // in.
        if (::geteuid() != 0) {
            return "needs root to run the host as another user and install Elevon.exe setuid";
        }
        struct statvfs mount {};
        // On a file system mounted nosuid the kernel ignores the setuid bit, and the program would
        // run with the host's own rights.
        if (::statvfs(temp.Path().c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
            return "the temporary folder does not honour setuid programs";
        }
        // The host runs as nobody and has to pass through the temporary folder to reach its
        // settings and the program. Mode 0755 lets it in, but leaves writing to the owner, root.
        for (const fs::path& folder : {temp.Path(), target}) {
            fs::create_directories(folder);
            fs::permissions(folder, static_cast<fs::perms>(0755));
        }
        WriteSettings({{"programDirectory", ElevationProgram(nobody, 04755).string()}});
        // An empty string means that nothing stands in the way.
        return {};
    }

    // The order of these members matters. The paths below are built from `temp`, so it has to be
    // initialised first; destruction runs backwards, so a host still running is killed before its
    // folders are removed.
    TempFolder temp;
    fs::path var = temp / "var";
    fs::path sources = temp / "sources";
    fs::path settingsFile = temp / "settings.json";
    // Not made by SetUp; the folder exists only in tests that call InstallElevationProgram.
    fs::path target = temp / "root-only";
    // Null until StartHost, and TearDown takes that to mean that there is nothing to stop.
    std::unique_ptr<Child> host;
};

TEST_F(ASession, AddsWatchesListsDeletesCountsRescansAndRestores)
{
    WriteSettings({{"programDirectory", ElevationProgram().string()}});
    StartHost();
    // Both watchers start before anything is added, and the loop below waits until the host has
    // logged their connections. Otherwise the files could go in before a watcher listens, and its
    // event would never come.
    Child watch({ctl, "--settings", settingsFile.string(), "watch"});
    Child jsonWatch({ctl, "--settings", settingsFile.string(), "--json", "watch"});
    for (const pid_t pid : {watch.Pid(), jsonWatch.Pid()}) {
        // The text around the number makes the match exact: "pid 12) connected" is not found in a
        // line about pid 123 or 412. ReadUntil looks at the output already read before it reads
        // more, so the two may connect in either order.
        const std::string connected = "pid " + std::to_string(pid) + ") connected";
        ASSERT_TRUE(host->ReadUntil([&](const Child& c) { return c.Err().find(connected) != std::string::npos; }))
            << host->Err();
    }

    WriteFile(sources / "first.txt", "first content\n", 0640);
    // The length is given because the content holds a null byte: 6 + 1 + 7 = 14 bytes. Without it
    // the string would end after "second". The unusual mode 0751 is checked again after the
    // restore.
    WriteFile(sources / "second.bin", std::string("second\0content", 14), 0751);
    const auto ids = Add({sources / "first.txt", sources / "second.bin"});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_FALSE(fs::exists(sources / "first.txt"));

    ASSERT_TRUE(watch.ReadUntil([](const Child& c) { return c.Out().find("out of sync") != std::string::npos; }))
        << watch.Out() << watch.Err();
    // Both files went in within one pump period, or at worst straddled one.
    EXPECT_LE(Count(watch.Out(), "out of sync"), 2u) << watch.Out();
    const std::regex timed(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ service\.quarantine: out of sync)");
    EXPECT_TRUE(std::regex_search(watch.Out(), timed)) << watch.Out();
    // A line end means that the first event has arrived whole; parsing earlier could meet half a
    // line.
    ASSERT_TRUE(jsonWatch.ReadUntil([](const Child& c) { return c.Out().find('\n') != std::string::npos; }))
        << jsonWatch.Out() << jsonWatch.Err();
    // With exceptions off, bad text gives a discarded value. is_object() is then false and the &&
    // chain stops before it looks up a key, so the test fails with the output shown instead of
    // throwing.
    const Json event = Json::parse(Lines(jsonWatch.Out()).front(), nullptr, false);
    EXPECT_TRUE(event.is_object() && event["time"].is_string() && event["name"] == "service.quarantine" &&
                event["payload"].is_object())
        << jsonWatch.Out();

    const auto table = Ctl({"list"});
    ASSERT_EQ(table.exitCode, 0) << table;
    const auto rows = Lines(table.out);
    // One header row and two items.
    ASSERT_EQ(rows.size(), 3u) << table.out;
    std::istringstream header(rows[0]);
    // Splitting at white space makes the comparison independent of the column widths.
    const std::vector<std::string> headings(std::istream_iterator<std::string>(header), {});
    EXPECT_EQ(headings, (std::vector<std::string>{"FILE", "NAME", "TIME", "CLEAN", "TYPE", "THREAT", "ID"}));
    for (const auto& id : ids) {
        // The id is the last column, so exactly one row has to end with it.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& row) { return row.ends_with(id); }), 1)
            << table.out;
    }

    const auto listed = Ctl({"list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed;
    const Json list = Json::parse(listed.out);
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> names;
    for (const auto& entry : list) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) {
            keys.push_back(key);
        }
        // ordered_json keeps the keys in the order they were printed, so this comparison fixes
        // their order as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "timestamp", "clean", "type", "threat"}));
        EXPECT_EQ(entry["clean"], false);
        names.push_back(entry["filename"]);
    }
    // The two files went in together; sorting keeps the test from depending on which of them is
    // listed first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "second.bin"}));

    const auto deleted = Ctl({"delete", ids[0]});
    EXPECT_EQ(deleted.exitCode, 0) << deleted;
    EXPECT_EQ(deleted.out, "1 item deleted.\n");
    EXPECT_FALSE(fs::exists(ids[0]));
    // Asked once, without Eventually: when delete returns, the host's count must already be up to
    // date. The counts after the restore below are held to the same.
    EXPECT_EQ(Ctl({"count"}).out, "1\n");
    EXPECT_TRUE(watch.ReadUntil([](const Child& c) {
        return c.Out().find(": 1 item in all; removed 1: first.txt\n") != std::string::npos;
    })) << watch.Out();

    const auto rescanned = Ctl({"rescan", ids[1]});
    EXPECT_EQ(rescanned.exitCode, 0) << rescanned;
    EXPECT_EQ(rescanned.out, "1 item rescanned (1 clean, 0 not clean).\n");
    EXPECT_TRUE(watch.ReadUntil([](const Child& c) {
        return c.Out().find(": 1 item in all; now clean 1: second.bin\n") != std::string::npos;
    })) << watch.Out();

    // Brings back the file with the null byte and mode 0751, so content and permissions are both
    // checked against what was written at the start.
    const auto restored = Ctl({"restore", ids[1]});
    EXPECT_EQ(restored.exitCode, 0) << restored;
    EXPECT_EQ(restored.out, "1 item restored.\n");
    EXPECT_EQ(ReadFile(sources / "second.bin"), std::string("second\0content", 14));
    EXPECT_EQ(fs::status(sources / "second.bin").permissions(), static_cast<fs::perms>(0751));
    EXPECT_FALSE(fs::exists(ids[1]));
    EXPECT_EQ(Ctl({"count"}).out, "0\n");
    EXPECT_EQ(Ctl({"list"}).out, "No items.\n");

    // Wait gives -1 for a death by signal, so 0 means that the watcher handled SIGTERM and ended
    // by itself. The JSON watcher gets no signal here; its destructor kills it.
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0) << watch.Err();
}

// A restore tells per item what became of it: back in its place, or not
// with the reason the host found, or not in the quarantine at all.
TEST_F(ASession, TellsPerItemWhatARestoreDidAndWhy)
{
    WriteSettings();
    StartHost();
    WriteFile(sources / "first.txt", "first\n");
    WriteFile(sources / "second.txt", "second\n");
    const auto ids = Add({sources / "first.txt", sources / "second.txt"});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "2\n"; }));
    // Adding took the file away, so its old place was free. This other content now blocks the
    // restore of the second item.
    WriteFile(sources / "second.txt", "someone else's\n");
    const std::string taken =
        "cannot restore to \"" + (sources / "second.txt").string() + "\": something is already there";
    const std::string unknown = (var / "quarantine" / "absent.qua").string();

    // One call with the three possible fates: the first item can go back, the second finds its
    // place taken and the third id names no file. One success does not hide the rest, so the exit
    // code is 1.
    const auto partly = Ctl({"--json", "restore", ids[0], ids[1], unknown});
    EXPECT_EQ(partly.exitCode, 1) << partly;
    const Json result = Json::parse(partly.out);
    EXPECT_EQ(result["restored"], Json({ids[0]})) << partly.out;
    ASSERT_EQ(result["failed"].size(), 1u) << partly.out;
    EXPECT_EQ(result["failed"][0]["id"], ids[1]);
    EXPECT_EQ(result["failed"][0]["target"], (sources / "second.txt").string());
    EXPECT_EQ(result["failed"][0]["reason"], taken);
    EXPECT_EQ(result["missing"], Json({unknown}));
    EXPECT_EQ(ReadFile(sources / "first.txt"), "first\n");
    EXPECT_FALSE(fs::exists(ids[0]));
    EXPECT_TRUE(fs::exists(ids[1]));
    EXPECT_EQ(ReadFile(sources / "second.txt"), "someone else's\n");

    // The same refusal as plain text: nothing on standard output, and on standard error one line
    // for the item followed by a summary.
    const auto refused = Ctl({"restore", ids[1]});
    EXPECT_EQ(refused.exitCode, 1) << refused;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "quarantinectl: not restored: " + ids[1] + ": " + taken +
                               "\nquarantinectl: 0 items restored; 1 could not be restored\n");

    // The item's exact content in its place (a restore that stopped before
    // the item left): the next restore lets the item go.
    WriteFile(sources / "second.txt", "second\n");
    const auto finished = Ctl({"restore", ids[1]});
    EXPECT_EQ(finished.exitCode, 0) << finished;
    EXPECT_EQ(finished.out, "1 item restored.\n");
    EXPECT_FALSE(fs::exists(ids[1]));
}

// restore --to writes a copy into another folder with the client's own
// rights and reads it back against the SHA-256; --remove then lets the item
// go. Where the copy cannot be made or checked, the item stays.
TEST_F(ASession, RestoresIntoAnotherFolderAndRemovesTheItemOnlyAfterACheckedCopy)
{
    WriteSettings();
    StartHost();
    // 100000 bytes of the repeated alphabet. This item is the one damaged at the end of the test.
    std::string big;
    for (int i = 0; i < 100000; ++i) {
        big.push_back(static_cast<char>('a' + i % 26));
    }
    WriteFile(sources / "sample.txt", "sample\n", 0640);
    WriteFile(sources / "other.txt", "other\n");
    WriteFile(sources / "big.txt", big);
    const auto ids = Add({sources / "sample.txt", sources / "other.txt", sources / "big.txt"});
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "3\n"; }));
    const fs::path copies = temp / "copies";
    fs::create_directories(copies);
    WriteFile(temp / "plain", "a file\n");
    WriteFile(copies / "sample.txt", "mine\n");

    // The cases run one after another against the same item, which works because a refusal leaves
    // it in place. --remove is given each time, so an item deleted without a copy would show at
    // once. In the last case "mine" stands where "sample" should go.
    const struct {
        const char* what;
        fs::path folder;
        std::string reason;
    } refused[] = {
        {"a missing folder", temp / "nowhere",
         "cannot open the folder " + (temp / "nowhere").string() + ": No such file or directory"},
        {"a file", temp / "plain", "cannot open the folder " + (temp / "plain").string() + ": Not a directory"},
        {"a name taken by other content", copies,
         "cannot write " + (copies / "sample.txt").string() + ": it exists already"},
    };
    for (const auto& c : refused) {
        const auto outcome = Ctl({"restore", ids[0], "--to", c.folder.string(), "--remove"});
        EXPECT_EQ(outcome.exitCode, 1) << c.what << outcome;
        EXPECT_NE(outcome.err.find("not restored: " + ids[0] + ": " + c.reason), std::string::npos)
            << c.what << outcome;
        EXPECT_TRUE(fs::exists(ids[0])) << c.what;
    }
    // Neither refusal had a side effect: the file in the way keeps its content and the missing
    // folder was not created.
    EXPECT_EQ(ReadFile(copies / "sample.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(temp / "nowhere"));

    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere);
    const auto moved = Ctl({"--json", "restore", ids[0], "--to", elsewhere.string(), "--remove"});
    EXPECT_EQ(moved.exitCode, 0) << moved;
    // The expected JSON is put together as text and then parsed, so spacing does not matter. The
    // paths go in unescaped, which holds while they contain no quote or backslash.
    EXPECT_EQ(Json::parse(moved.out)["restored"],
              Json::parse(R"([{"id": ")" + ids[0] + R"(", "file": ")" + (elsewhere / "sample.txt").string() +
                          R"(", "removed": true}])"))
        << moved.out;
    EXPECT_EQ(ReadFile(elsewhere / "sample.txt"), "sample\n");
    EXPECT_EQ(fs::status(elsewhere / "sample.txt").permissions(), static_cast<fs::perms>(0640));
    EXPECT_FALSE(fs::exists(ids[0]));

    // Without --remove this is a plain copy, and the output says that the item stays.
    const auto copied = Ctl({"restore", ids[1], "--to", elsewhere.string()});
    EXPECT_EQ(copied.exitCode, 0) << copied;
    EXPECT_EQ(copied.out, "Restored " + ids[1] + " to " + (elsewhere / "other.txt").string() +
                              "\nThe items stay in the quarantine.\n");
    EXPECT_TRUE(fs::exists(ids[1]));
    // That copy holds the item's content: a second run with --remove takes it
    // as the copy and lets the item go.
    const auto finished = Ctl({"restore", ids[1], "--to", elsewhere.string(), "--remove"});
    EXPECT_EQ(finished.exitCode, 0) << finished;
    EXPECT_EQ(finished.out,
              "Restored " + ids[1] + " to " + (elsewhere / "other.txt").string() + "; the item is deleted\n");
    EXPECT_EQ(ReadFile(elsewhere / "other.txt"), "other\n");
    EXPECT_FALSE(fs::exists(ids[1]));

    // Content that does not match its SHA-256 never becomes a copy, and the item stays.
    std::string raw = ReadFile(ids[2]);
    // Flips a single bit 100 bytes before the end of the item's file. The length stays the same,
    // so the damage cannot be noticed by size.
    raw[raw.size() - 100] ^= 0x20;
    WriteFile(ids[2], raw, 0600);
    const auto damaged = Ctl({"restore", ids[2], "--to", elsewhere.string(), "--remove"});
    EXPECT_EQ(damaged.exitCode, 1) << damaged;
    EXPECT_NE(damaged.err.find("not restored: " + ids[2]), std::string::npos) << damaged;
    EXPECT_FALSE(fs::exists(elsewhere / "big.txt"));
    EXPECT_TRUE(fs::exists(ids[2]));
}

// Where deleting is protected, --remove needs the password: without the
// right one the checked copy is written and the item stays, and a later run
// with it takes that copy and lets the item go.
TEST_F(ASession, RestoresIntoAnotherFolderOnlyWithThePasswordOfTheDeleteArea)
{
    // The line end is not part of the password: the hash covers the 11 characters alone, yet this
    // file has to be accepted. The wrong file differs in the case of one letter.
    WriteFile(temp / "right", "open sesame\n", 0600);
    WriteFile(temp / "wrong", "open sesamE\n", 0600);
    const fs::path copies = temp / "copies";
    fs::create_directories(copies);
    // A fatal assertion in a helper leaves only the helper. This wrapper ends the test as well, so
    // that no host starts with missing or incomplete settings.
    ASSERT_NO_FATAL_FAILURE(WriteSettingsWithPassword({128}));
    StartHost();
    const std::string id = AddTheFirstItem("kept.txt", "kept\n");
    ASSERT_FALSE(id.empty());

    const struct {
        std::vector<std::string> password;
        std::string text;
    } refused[] = {
        {{}, "This command requires a password"},
        {{"--password-file", (temp / "wrong").string()}, "The password is not correct"},
    };
    // The first round writes the copy. The second finds it with the same content and accepts it,
    // so both report "Restored" on standard output while the refused deletion gives exit code 1.
    for (const auto& c : refused) {
        std::vector<std::string> arguments = c.password;
        arguments.insert(arguments.end(), {"restore", id, "--to", copies.string(), "--remove"});
        const auto outcome = Ctl(arguments);
        EXPECT_EQ(outcome.exitCode, 1) << c.text << outcome;
        EXPECT_NE(outcome.err.find(c.text), std::string::npos) << outcome;
        EXPECT_EQ(outcome.out,
                  "Restored " + id + " to " + (copies / "kept.txt").string() + "; the item stays in the quarantine\n");
        EXPECT_EQ(ReadFile(copies / "kept.txt"), "kept\n") << c.text;
        EXPECT_TRUE(fs::exists(id)) << c.text;
    }

    const auto removed =
        Ctl({"--password-file", (temp / "right").string(), "restore", id, "--to", copies.string(), "--remove"});
    EXPECT_EQ(removed.exitCode, 0) << removed;
    EXPECT_EQ(removed.out, "Restored " + id + " to " + (copies / "kept.txt").string() + "; the item is deleted\n");
    EXPECT_EQ(ReadFile(copies / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(id));
}

// What a rescan found is shown with the item; an item never rescanned shows
// what it always did.
TEST_F(ASession, ShowsWhatTheLastRescanFound)
{
    WriteSettings();
    StartHost();
    // The standard antivirus test string, put together here so that no file of the tests holds it.
    std::string virus = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    virus += "EICAR-STANDARD-";
    virus += "ANTIVIRUS-TEST-FILE!$H+H*";
    WriteFile(sources / "virus.com", virus);
    WriteFile(sources / "harmless.txt", "harmless\n");
    const auto ids = Add({sources / "virus.com", sources / "harmless.txt"});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "2\n"; }));
    // Taken before the rescan: the item must show no rescan lines yet. The JSON list is kept as
    // well, to be compared with the list afterwards.
    const auto before = Ctl({"show", ids[0]});
    ASSERT_EQ(before.exitCode, 0) << before;
    EXPECT_EQ(before.out.find("Rescan"), std::string::npos) << before.out;
    const auto listedBefore = Ctl({"list", "--json"}).out;

    const auto rescanned = Ctl({"rescan", ids[0], ids[1]});
    EXPECT_EQ(rescanned.out, "2 items rescanned (1 clean, 1 not clean).\n") << rescanned;

    const auto shown = Ctl({"show", ids[0]});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    EXPECT_TRUE(std::regex_search(shown.out, std::regex(R"(\nRescanned: +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")))
        << shown.out;
    EXPECT_NE(shown.out.find("Rescan result: infected: Corvisk.Test.EICAR"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Database:      no version\n"), std::string::npos) << shown.out;
    // The items come back in the order asked for, so entry 0 is the infected file and entry 1 the
    // harmless one.
    const Json details = Json::parse(Ctl({"--json", "show", ids[0], ids[1]}).out)["items"];
    ASSERT_EQ(details.size(), 2u);
    const Json& infected = details[0]["rescan"];
    EXPECT_EQ(infected["result"], "infected") << details.dump();
    EXPECT_TRUE(infected["detection"].is_string() && infected["time"].is_number_unsigned() &&
                infected["timestamp"].is_string() && infected["database"] == 0)
        << details.dump();
    EXPECT_FALSE(infected.contains("failure"));
    EXPECT_EQ(details[1]["rescan"]["result"], "clean") << details.dump();
    EXPECT_FALSE(details[1]["rescan"].contains("detection"));
    // The list is what it was, but for the harmless item's flag.
    std::string expected = listedBefore;
    const auto harmless = expected.find("\"harmless.txt\"");
    ASSERT_NE(harmless, std::string::npos);
    // Within an entry "filename" is printed before "clean", so the first flag after the harmless
    // file's name is its own. The 14 characters of "clean": false, quotes included, are then
    // replaced, and the rest of the list has to match character for character.
    const auto flag = expected.find("\"clean\": false", harmless);
    ASSERT_NE(flag, std::string::npos) << expected;
    expected.replace(flag, 14, "\"clean\": true");
    EXPECT_EQ(Ctl({"list", "--json"}).out, expected);
}

// The commands over the host's own item commands, with short ids.
TEST_F(ASession, ShowsExportsRestoresToAFolderAndPurgesWithShortIds)
{
    WriteSettings();
    StartHost();
    const std::string content = "sample content\n";
    WriteFile(sources / "sample.txt", content, 0640);
    WriteFile(sources / "other.txt", "other\n");
    const auto ids = Add({sources / "sample.txt", sources / "other.txt"});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "2\n"; }));
    // The first eight characters of the item's file name, without the folder; the commands below
    // have to accept them in place of the full id.
    const std::string shortId = fs::path(ids[0]).filename().string().substr(0, 8);

    const auto shown = Ctl({"show", shortId});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    EXPECT_NE(shown.out.find("Id:            " + ids[0] + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Original path: " + (sources / "sample.txt").string() + "\n"), std::string::npos);
    EXPECT_NE(shown.out.find("Threat:        Manual quarantine\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Mode:          0640\n"), std::string::npos) << shown.out;

    // The item's own file name names it too.
    const auto byName = Ctl({"show", "sample.txt"});
    EXPECT_EQ(byName.exitCode, 0) << byName;
    // rfind with position 0 can match at the very start only, so this means "the output begins
    // with this line".
    EXPECT_EQ(byName.out.rfind("Id:            " + ids[0] + "\n", 0), 0u) << byName;

    const auto details = Ctl({"--json", "show", ids[0], ids[1]});
    ASSERT_EQ(details.exitCode, 0) << details;
    const Json items = Json::parse(details.out)["items"];
    ASSERT_EQ(items.size(), 2u);
    // The size is that of the original content, 15 bytes here, not that of the item's file in the
    // quarantine.
    EXPECT_EQ(items[0]["size"], content.size());
    EXPECT_EQ(items[0]["clean"], false);

    const fs::path zip = temp / "sample.zip";
    const auto exported = Ctl({"export", shortId, "--to", zip.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported;
    // A missing entry gives an empty optional, which is unequal to any string, so the check fails
    // without dereferencing anything. The second export to the same path then has to be refused.
    EXPECT_EQ(TestSupport::AesZipEntry(zip, "sample.txt", "infected"), content);
    EXPECT_EQ(Ctl({"export", shortId, "--to", zip.string()}).exitCode, 1);

    const fs::path folder = temp / "copies";
    fs::create_directories(folder);
    const auto copied = Ctl({"restore", shortId, "--to", folder.string()});
    ASSERT_EQ(copied.exitCode, 0) << copied;
    EXPECT_EQ(ReadFile(folder / "sample.txt"), content);
    // With changed content in the copy's place, the next restore must fail and leave that content
    // alone.
    WriteFile(folder / "sample.txt", "changed\n");
    EXPECT_EQ(Ctl({"restore", shortId, "--to", folder.string()}).exitCode, 1);
    EXPECT_EQ(ReadFile(folder / "sample.txt"), "changed\n");
    EXPECT_TRUE(fs::exists(ids[0]));

    // The items hold 15 and 6 bytes, so either one alone is above the limit of 1 and both would
    // go. The count afterwards shows that the dry run deleted nothing.
    const auto wouldGo = Ctl({"--json", "purge", "--max-total", "1", "--dry-run"});
    ASSERT_EQ(wouldGo.exitCode, 0) << wouldGo;
    EXPECT_EQ(Json::parse(wouldGo.out)["items"].size(), 2u) << wouldGo.out;
    EXPECT_EQ(Ctl({"count"}).out, "2\n");

    const auto deleted = Ctl({"delete", shortId, (var / "quarantine" / "absent.qua").string()});
    EXPECT_EQ(deleted.exitCode, 1) << deleted;
    EXPECT_EQ(deleted.err, "quarantinectl: 1 item deleted; 1 was not in the quarantine: " +
                               (var / "quarantine" / "absent.qua").string() + "\n");
    // A short id that fits no item gives exit code 2, whereas the full path of an absent item, as
    // in the delete above, gives 1.
    EXPECT_EQ(Ctl({"show", shortId}).exitCode, 2);
}

// What bash offers after the words typed, with the completion script loaded.
TEST_F(ASession, CompletesCommandsOptionsAndTheIdsOfTheRunningHost)
{
    WriteSettings();
    StartHost();
    const std::string id = AddTheFirstItem("sample.txt");
    ASSERT_FALSE(id.empty());
    // A line that ends in a space asks for a new, empty word, as in "list --sort "; otherwise its
    // last word is completed. Ids are offered as bare file names, without the folder.
    const struct {
        std::string line; // the words before the one completed, and its start
        std::string offered;
    } cases[] = {
        {"de", "delete delete-all"},
        {"list --a", "--all"},
        {"list --sort ", "time name threat size"},
        {"list --grep x --not", "--not-clean"},
        {"--js", "--json"},
        {"show ", fs::path(id).filename().string()},
        {"delete-all --keep ", fs::path(id).filename().string()},
    };
    for (const auto& c : cases) {
        // The settings go into the completed line and `ctl` stands in as the first word, so the
        // ids offered can come from this test's host. Offered puts the line in single quotes, so
        // it must not contain one.
        const auto outcome = Offered("--settings " + settingsFile.string() + " " + c.line, ctl);
        EXPECT_EQ(outcome.exitCode, 0) << c.line << '\n' << outcome;
        EXPECT_EQ(outcome.out, c.offered + "\n") << c.line << '\n' << outcome;
    }
}

TEST_F(ASession, FindsItemsByTextCleanFlagAndTimeAndSortsThem)
{
    WriteSettings();
    StartHost();
    // Sizes 300, 100 and 200 put the files in another order than their names do, so sorting by one
    // cannot pass for sorting by the other.
    WriteFile(sources / "Invoice-March.pdf", std::string(300, 'i'));
    WriteFile(sources / "holiday.jpg", std::string(100, 'h'));
    WriteFile(sources / "notes.txt", std::string(200, 'n'));
    const auto ids = Add({sources / "Invoice-March.pdf", sources / "holiday.jpg", sources / "notes.txt"});
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "3\n"; }));
    ASSERT_EQ(Ctl({"rescan", ids[2]}).exitCode, 0); // notes.txt is clean now
    const auto names = [](const Outcome& outcome) {
        std::vector<std::string> shown;
        for (const auto& line : Json::parse(outcome.out)) {
            shown.push_back(line["filename"]);
        }
        return shown;
    };
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> names;
    } cases[] = {
        {{"--grep", "INVOICE"}, {"Invoice-March.pdf"}},
        {{"--grep", "sources/", "--sort", "size"}, {"Invoice-March.pdf", "notes.txt", "holiday.jpg"}},
        {{"--threat", "manual", "--clean"}, {"notes.txt"}},
        {{"--not-clean", "--sort", "size"}, {"Invoice-March.pdf", "holiday.jpg"}},
        {{"--sort", "name"}, {"holiday.jpg", "Invoice-March.pdf", "notes.txt"}},
        {{"--sort", "size", "--reverse", "--start", "2"}, {"notes.txt", "Invoice-March.pdf"}},
        {{"--since", "1h", "--sort", "name", "--end", "1"}, {"holiday.jpg"}},
        {{"--until", "1h"}, {}},
        {{"--since", "2000-01-01T00:00:00Z", "--until", "2999-01-01T00:00:00+02:00", "--type", "mail"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--json", "list"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto outcome = Ctl(arguments);
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        // Compares the order too, not just which files were found.
        EXPECT_EQ(names(outcome), c.names) << outcome;
    }
    const auto table = Ctl({"list", "--grep", "march"});
    EXPECT_EQ(table.exitCode, 0) << table;
    EXPECT_NE(table.out.find("Invoice-March.pdf"), std::string::npos) << table.out;
    EXPECT_TRUE(table.out.ends_with("1 of 3 items match.\n")) << table.out;
    const auto wrong = Ctl({"list", "--sort", "date"});
    EXPECT_EQ(wrong.exitCode, 2) << wrong;
    EXPECT_EQ(wrong.err, "quarantinectl: --sort takes one of time, name, threat, size, not 'date'\n") << wrong;
}

TEST_F(ASession, EndsWithTheExitCodeOfWhatWentWrong)
{
    WriteSettings();
    StartHost();
    // Code 1 stands for requests that cannot be carried out, 2 for a command line that is wrong or
    // incomplete, 3 for no connection to the host and 4 for a file that could not be added. A bare
    // delete-all gives 2 because the client has no terminal to ask at: its standard input is
    // /dev/null.
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{"delete", (temp / "outside.qua").string()}, 1},
        {{"restore", "/etc/passwd"}, 1},
        {{"send", R"({"name":"quarantine.nothing"})"}, 1},
        {{"list", "--start", "0"}, 2},
        {{"delete"}, 2},
        {{"send", "not json"}, 2},
        {{"--socket", (temp / "none.sock").string(), "count"}, 3},
        {{"--socket", (temp / "none.sock").string(), "watch"}, 3},
        {{"add", (sources / "absent.txt").string()}, 4},
        {{"delete-all"}, 2},
    };
    for (const auto& c : cases) {
        const auto outcome = Ctl(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.arguments.front() << '\n' << outcome;
        EXPECT_TRUE(outcome.err.starts_with("quarantinectl: ")) << outcome.err;
        // One line end in all: the message is a single line, with no usage text after it.
        EXPECT_EQ(Count(outcome.err, "\n"), 1u) << outcome.err;
    }
}

// The folder holds what the product isolated: others must not even list it,
// whatever umask the person adding a file has.
TEST_F(ASession, MakesAMissingQuarantineFolderForItsOwnerOnly)
{
    // No host is started, since add writes to the folder itself. TearDown then has nothing to
    // stop.
    WriteSettings();
    // Mask 0 would leave a carelessly made folder open to everyone. Mask 0277 takes away even the
    // owner's write bit: asking mkdir for 0700 would give 0500. The result can be 0700 under all
    // three only if the mode does not depend on the umask.
    for (const mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        // The mask appears in decimal, so 0022 gives "new-18". Neither this folder nor the one
        // inside it exists yet, and each round gets its own.
        const fs::path folder = temp / ("new-" + std::to_string(mask)) / "quarantine";
        WriteFile(sources / "file.txt", "content\n");
        // The child inherits the umask through fork. It is changed after the source file is
        // written and put back right after the client has run, so the test's own files are not
        // affected.
        const mode_t previous = ::umask(mask);
        const auto added = Ctl({"add", (sources / "file.txt").string(), "--quarantine", folder.string()});
        ::umask(previous);

        EXPECT_EQ(added.exitCode, 0) << added;
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << "mode 0" << std::oct << (info.st_mode & 07777);
        EXPECT_EQ(Lines(added.out).size(), 1u) << added;
    }
}

TEST_F(ASession, TakesThePasswordOfProtectedCommandsFromTheFile)
{
    // Rescanning and deleting both need the password under these settings, while adding the item
    // below works without it.
    ASSERT_NO_FATAL_FAILURE(WriteSettingsWithPassword({64, 128, 256}));
    StartHost();
    WriteFile(temp / "right", "open sesame\n", 0600);
    WriteFile(temp / "wrong", "open sesamE\n", 0600);
    const std::string id = AddTheFirstItem("kept.txt", "kept\n");
    ASSERT_FALSE(id.empty());

    const auto without = Ctl({"rescan", id});
    EXPECT_EQ(without.exitCode, 1) << without;
    EXPECT_NE(without.err.find("password"), std::string::npos) << without.err;
    const auto wrong = Ctl({"--password-file", (temp / "wrong").string(), "delete", id});
    EXPECT_EQ(wrong.exitCode, 1) << wrong;
    EXPECT_TRUE(fs::exists(id));
    const auto right = Ctl({"--password-file", (temp / "right").string(), "delete", id});
    EXPECT_EQ(right.exitCode, 0) << right;
    EXPECT_FALSE(fs::exists(id));
    // The password file does not exist, and that gives 2, not the 1 of a missing or wrong
    // password.
    const auto missing = Ctl({"--password-file", (temp / "absent").string(), "delete", id});
    EXPECT_EQ(missing.exitCode, 2) << missing;
}

TEST_F(ASession, ExportsAndCopiesAnItemOfManyPiecesWholeFromAProtectedHost)
{
    ASSERT_NO_FATAL_FAILURE(WriteSettingsWithPassword({64}));
    StartHost();
    WriteFile(temp / "right", "open sesame\n", 0600);
    // Some 5 MiB that do not compress: the content comes in many reads, each
    // sent while the one before is being written, all with the password.
    std::string content(5 * 1024 * 1024 + 123, '\0');
    // A fixed start makes the content the same in every run. It must not be zero: shifts and XORs
    // of zero stay zero, and the content would then compress well.
    std::uint32_t state = 2463534242u;
    for (char& byte : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    const std::string id = AddTheFirstItem("large.bin", content);
    ASSERT_FALSE(id.empty());
    const std::string passwordFile = (temp / "right").string();

    const fs::path refused = temp / "refused.zip";
    // Without the password the export fails and must not leave an empty or partial archive behind.
    EXPECT_EQ(Ctl({"export", id, "--to", refused.string()}).exitCode, 1);
    EXPECT_FALSE(fs::exists(refused));

    const fs::path zip = temp / "large.zip";
    const auto exported = Ctl({"--password-file", passwordFile, "export", id, "--to", zip.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported;
    const auto entry = TestSupport::AesZipEntry(zip, "large.bin", "infected");
    ASSERT_TRUE(entry);
    // A plain comparison and not EXPECT_EQ, which on failure would print megabytes of binary data.
    // The size is shown instead.
    EXPECT_TRUE(*entry == content) << "the exported content differs; " << entry->size() << " bytes";

    const fs::path folder = temp / "copies";
    fs::create_directories(folder);
    const auto copied = Ctl({"--password-file", passwordFile, "restore", id, "--to", folder.string()});
    ASSERT_EQ(copied.exitCode, 0) << copied;
    EXPECT_TRUE(ReadFile(folder / "large.bin") == content);
}

TEST_F(ASession, AsksBeforeDeletingAllItemsAtATerminal)
{
    WriteSettings();
    StartHost();
    const std::string id = AddTheFirstItem("kept.txt");
    ASSERT_FALSE(id.empty());
    // The order of the answers matters: "n" has to leave the item so that "y" still has one to
    // delete.
    for (const auto& [answer, exitCode, left] : {std::tuple{"n\n", 1, "1\n"}, std::tuple{"y\n", 0, "0\n"}}) {
        Terminal terminal({ctl, "--settings", settingsFile.string(), "delete-all"});
        // The answer is typed only after the question is on the screen, which also checks the
        // wording and the count in it.
        ASSERT_TRUE(terminal.ReadUntil("Delete 1 item (all items of the quarantine)? [y/N] ")) << terminal.Screen();
        EXPECT_TRUE(terminal.Type(answer));
        EXPECT_EQ(terminal.Wait(), exitCode) << terminal.Screen();
        // Compares two truth values: the message has to be there when the exit code is 0 and
        // missing when it is not.
        EXPECT_EQ(terminal.Screen().find("Deleted 1 item.") != std::string::npos, exitCode == 0) << terminal.Screen();
        // `left` is copied by name because compilers differ on capturing a structured binding by
        // reference.
        EXPECT_TRUE(Eventually([&, left = left] { return Ctl({"count"}).out == left; })) << answer;
    }
}

// A dry run of purge changes nothing, and needs no password where purging does.
TEST_F(ASession, PlansAPurgeWithoutThePasswordThatThePurgeNeeds)
{
    ASSERT_NO_FATAL_FAILURE(WriteSettingsWithPassword({128}));
    StartHost();
    const std::string id = AddTheFirstItem("kept.txt", "kept\n");
    ASSERT_FALSE(id.empty());

    // The item's 5 bytes are above the limit of 1, so it is planned for deletion. The same command
    // without --dry-run is then refused for want of the password.
    const auto planned = Ctl({"purge", "--max-total", "1", "--dry-run"});
    EXPECT_EQ(planned.exitCode, 0) << planned;
    EXPECT_EQ(planned.out.rfind("Would delete 1 item (5 B):\n", 0), 0u) << planned;
    const auto purged = Ctl({"purge", "--max-total", "1"});
    EXPECT_EQ(purged.exitCode, 1) << purged;
    EXPECT_EQ(purged.err, "quarantinectl: This command requires a password\n");
    EXPECT_TRUE(fs::exists(id));
}

// A damaged item file shows nowhere else; damaged lists it with the reason
// and removes it, and never an item.
TEST_F(ASession, ListsAndRemovesTheDamagedFilesOfTheFolder)
{
    WriteSettings();
    StartHost();
    WriteFile(sources / "kept.txt", "kept\n");
    WriteFile(sources / "cut.txt", std::string(4000, 'c'));
    const auto ids = Add({sources / "kept.txt", sources / "cut.txt"});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "2\n"; }));
    // A copy cut short comes in as a writer would put an item there.
    const fs::path damaged = fs::path(ids[1]).parent_path() / "0123456789abcdef0123456789abcdef.qua";
    // The cut copy is made outside the quarantine and then renamed into it, so the file appears
    // there in one step. It is taken from the second item, which therefore has to be deleted
    // afterwards and not before.
    WriteFile(sources / "cut.qua", ReadFile(ids[1]).substr(0, 100));
    fs::rename(sources / "cut.qua", damaged);
    ASSERT_EQ(Ctl({"delete", ids[1]}).exitCode, 0);
    // The cut file does not count as an item: only the intact one is left in the count.
    ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "1\n"; }));

    const auto listed = Ctl({"damaged"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    const auto rows = Lines(listed.out);
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    EXPECT_TRUE(rows[0].starts_with("FILE")) << listed.out;
    EXPECT_TRUE(rows[1].starts_with(damaged.string() + "  ")) << listed.out;
    EXPECT_GT(rows[1].size(), damaged.string().size() + 2) << "a reason follows";

    EXPECT_EQ(Ctl({"damaged", "--remove"}).exitCode, 2) << "every file only with --yes or at a terminal";
    // An intact item named outright must be refused and must stay; the command removes damaged
    // files only.
    const auto refused = Ctl({"damaged", "--remove", ids[0]});
    EXPECT_EQ(refused.exitCode, 1) << refused;
    EXPECT_TRUE(fs::exists(ids[0]));
    const auto removed = Ctl({"damaged", "--remove", "--yes"});
    EXPECT_EQ(removed.exitCode, 0) << removed;
    EXPECT_EQ(removed.out, "Removed 1 file.\n");
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_EQ(Ctl({"damaged"}).out, "No damaged files.\n");
    EXPECT_EQ(Ctl({"count"}).out, "1\n");
}

// A user outside the group that may use the service hears so, whether the
// settings or the socket are closed to them.
TEST_F(ASession, TellsAnOutsiderThatTheyAreNotAllowed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    // Lets the other user into the temporary folder, so that what stops them is the file or folder
    // closed in each step below.
    fs::permissions(temp.Path(), static_cast<fs::perms>(0755));
    WriteSettings();
    StartHost();
    const fs::path socket = var / "run" / "bus.sock";
    ASSERT_TRUE(fs::exists(socket));
    // The settings and the socket are made by the test and its host, so they carry the test's
    // effective group, and that is the group the message has to name.
    const std::string notAllowed = "quarantinectl: you are not allowed to use the quarantine service (not in group " +
                                   std::string(::getgrgid(::getegid())->gr_name) + ")\n";

    // With 0640 a user who is neither owner nor in the group cannot read the settings, so the
    // client fails before it knows a socket.
    ASSERT_EQ(::chmod(settingsFile.c_str(), 0640), 0);
    const auto settingsClosed = Ctl({"count"}, nobody);
    EXPECT_EQ(settingsClosed.exitCode, 3) << settingsClosed;
    EXPECT_EQ(settingsClosed.err, notAllowed);

    // The settings are readable again and the folders can be entered. What remains closed is the
    // socket: connecting needs write permission on it, which 0660 denies to others.
    ASSERT_EQ(::chmod(settingsFile.c_str(), 0644), 0);
    for (const fs::path& open : {var, var / "run"}) {
        fs::permissions(open, static_cast<fs::perms>(0755));
    }
    ASSERT_EQ(::chmod(socket.c_str(), 0660), 0);
    const auto socketClosed = Ctl({"count"}, nobody);
    EXPECT_EQ(socketClosed.exitCode, 3) << socketClosed;
    EXPECT_EQ(socketClosed.err, notAllowed);

    // Third variant: the folder around the socket is closed, so the client cannot even reach the
    // socket.
    fs::permissions(var / "run", static_cast<fs::perms>(0750));
    const auto folderClosed = Ctl({"count"}, nobody);
    EXPECT_EQ(folderClosed.err, notAllowed) << folderClosed;
}

TEST_F(ASession, AsksForThePasswordAtTheTerminalWithoutEchoingIt)
{
    ASSERT_NO_FATAL_FAILURE(WriteSettingsWithPassword({256}));
    StartHost();
    const std::string id = AddTheFirstItem("scanned.txt", "scanned\n");
    ASSERT_FALSE(id.empty());

    // A terminal and not Ctl, whose standard input is /dev/null and could not answer a prompt.
    Terminal terminal({ctl, "--settings", settingsFile.string(), "rescan", id});
    ASSERT_TRUE(terminal.ReadUntil("Password: ")) << terminal.Screen();
    EXPECT_TRUE(terminal.Type("wrong guess\n"));
    // The first prompt is still part of the screen text, so the test waits for the second
    // occurrence. Otherwise it would type the next password too early.
    ASSERT_TRUE(terminal.ReadUntil("Password: ", 2)) << terminal.Screen();
    EXPECT_TRUE(terminal.Type("open sesame\n"));
    EXPECT_EQ(terminal.Wait(), 0) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("The password is not correct"), std::string::npos) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("1 item rescanned"), std::string::npos) << terminal.Screen();
    // A terminal echoes what is typed unless the program turns that off. Neither the right
    // password nor the wrong guess may therefore appear in anything it showed.
    EXPECT_EQ(terminal.Screen().find("sesame"), std::string::npos) << terminal.Screen();
    EXPECT_EQ(terminal.Screen().find("guess"), std::string::npos) << terminal.Screen();
    // Each prompt starts a line: after a line end, or after the progress line was wiped.
    const std::string screen = terminal.Screen();
    EXPECT_NE(screen.find("rescanning: 0 of 1 items"), std::string::npos) << screen;
    for (auto at = screen.find("Password: "); at != std::string::npos; at = screen.find("Password: ", at + 1)) {
        const std::string before = screen.substr(0, at);
        // "\r\x1b[K" moves to the start of the line and erases it, which is how the progress line
        // goes away before a prompt.
        EXPECT_TRUE(before.empty() || before.ends_with("\n") || before.ends_with("\r\x1b[K")) << screen;
    }
}

// A host without administrator rights restores through a setuid-root copy
// of Elevon.exe into a folder that only root may write.
TEST_F(ASession, OfAnUnprivilegedHostRestoresThroughTheElevationProgram)
{
    // Asked in the test body, where GTEST_SKIP can end the test. On success the call has also
    // written the settings, so none are written here.
    if (const std::string why = InstallElevationProgram(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    WriteFile(target / "config.txt", "only root may write here\n", 0640);
    // Added by root before the host runs. The loop below then gives just the two folders to the
    // host's account, not what lies in them, so the item keeps its owner.
    const auto ids = Add({target / "config.txt"});
    ASSERT_EQ(ids.size(), 1u);
    for (const fs::path& owned : {var, var / "quarantine"}) {
        ASSERT_EQ(::chown(owned.c_str(), nobody.uid, nobody.gid), 0) << owned;
    }
    // The item stays root's, as the privileged scanner wrote it; the host may
    // read it. An item of the host's own user would be restored with that
    // user's rights only, and could not reach the root-only folder.
    ASSERT_EQ(::chmod(ids[0].c_str(), 0644), 0);
    StartHost(nobody);
    ASSERT_EQ(Ctl({"count"}).out, "1\n") << host->Err();

    const auto restored = Ctl({"restore", ids[0]});
    EXPECT_EQ(restored.exitCode, 0) << restored << host->Err();
    EXPECT_EQ(ReadFile(target / "config.txt"), "only root may write here\n");
    EXPECT_FALSE(fs::exists(ids[0]));
    EXPECT_EQ(Ctl({"count"}).out, "0\n");
}

// The installed layout: the host runs as the account that owns the folder,
// a scanner running as root feeds it with quarantinectl add.
TEST_F(ASession, OfAnUnprivilegedHostListsRescansAndRestoresWhatRootQuarantined)
{
    if (const std::string why = InstallElevationProgram(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Here the folders already belong to the host's account when root adds the item. No chmod
    // follows, so add itself has to leave the item readable for the host.
    for (const fs::path& owned : {var, var / "quarantine"}) {
        ASSERT_EQ(::chown(owned.c_str(), nobody.uid, nobody.gid), 0) << owned;
    }
    WriteFile(target / "config.txt", "only root may write here\n", 0640);
    const auto ids = Add({target / "config.txt"});
    ASSERT_EQ(ids.size(), 1u);
    // Owner, group and mode in one value, so that two states can be compared as a whole. lstat
    // would report a symbolic link itself, not its target.
    const auto ownership = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return std::tuple(info.st_uid, info.st_gid, info.st_mode & 07777);
    };
    const auto written = ownership(ids[0]);
    EXPECT_EQ(std::get<0>(written), 0u);
    EXPECT_EQ(std::get<2>(written), 0640u);
    // An item given to add again is refused, and stays as it is.
    const auto again = Ctl({"add", ids[0]});
    EXPECT_EQ(again.exitCode, 4) << again;
    EXPECT_NE(again.err.find("it lies in the quarantine folder"), std::string::npos) << again;
    EXPECT_EQ(ownership(ids[0]), written);
    // The refused add left nothing behind: the item is still the one entry in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(var / "quarantine"), fs::directory_iterator{}), 1);
    // An item of an older root writer that the host cannot read, and a copy
    // of root's item under a name that is not UTF-8: each is told once.
    WriteFile(sources / "old.txt", "old\n");
    const auto old = Add({sources / "old.txt"});
    ASSERT_EQ(old.size(), 1u);
    // Owned by root, group root, and readable by the owner alone, so a host running as nobody
    // cannot open it. This and the copy below are in place before the host starts, so its first
    // listing meets both.
    ASSERT_EQ(::chown(old[0].c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(old[0].c_str(), 0600), 0);
    fs::copy_file(ids[0], var / "quarantine" / "copy-\xff.qua");
    StartHost(nobody);
    // The unreadable file and the misnamed copy are not counted, and config.txt is listed once
    // although its copy lies beside it.
    EXPECT_EQ(Ctl({"count"}).out, "1\n") << host->Err();
    EXPECT_EQ(Count(Ctl({"list"}).out, "config.txt"), 1u);

    const auto rescanned = Ctl({"rescan", ids[0]});
    EXPECT_EQ(rescanned.exitCode, 0) << rescanned << host->Err();
    EXPECT_EQ(rescanned.out, "1 item rescanned (1 clean, 0 not clean).\n");
    // The elevation program wrote the new flag into a file of root's.
    EXPECT_EQ(ownership(ids[0]), written);

    const auto restored = Ctl({"restore", ids[0]});
    EXPECT_EQ(restored.exitCode, 0) << restored << host->Err();
    EXPECT_EQ(ReadFile(target / "config.txt"), "only root may write here\n");
    // The file comes back as root's, not as that of the account the host runs as.
    EXPECT_EQ(std::get<0>(ownership((target / "config.txt").string())), 0u);
    EXPECT_EQ(Ctl({"count"}).out, "0\n");

    // The host logs in order: once a last client's connection is in the
    // log, so is everything before it.
    Child last({ctl, "--settings", settingsFile.string(), "count"});
    const std::string connected = "pid " + std::to_string(last.Pid()) + ") connected";
    ASSERT_TRUE(host->ReadUntil([&](const Child& c) { return c.Err().find(connected) != std::string::npos; }))
        << host->Err();
    EXPECT_EQ(last.Wait(), 0);
    const std::string log = host->Err();
    EXPECT_EQ(Count(log, "[2] quarantine store: not listed: cannot open " + old[0] + ": Permission denied"), 1u) << log;
    // The path with a colon appears once in the whole log, so no other message repeats the
    // complaint in other words, however often the host looked at the folder.
    EXPECT_EQ(Count(log, old[0] + ":"), 1u) << log;
    // The log writes the escape's backslash as two.
    EXPECT_EQ(Count(log, "[2] quarantine store: not listed: " + (var / "quarantine").string() +
                             "/copy-\\\\xff.qua: its name is not valid UTF-8"),
              1u)
        << log;
}

// A restore of more items than the elevation program's one argument can
// carry: the program runs once per batch, and every item comes back.
TEST_F(ASession, OfAnUnprivilegedHostRestoresThousandsOfItemsThroughTheElevationProgram)
{
    if (const std::string why = InstallElevationProgram(); !why.empty()) {
        GTEST_SKIP() << why;
    }

    constexpr int Items = 2000;
    std::vector<fs::path> files;
    for (int i = 0; i < Items; ++i) {
        files.push_back(target / ("file-" + std::to_string(i) + ".txt"));
        WriteFile(files.back(), "content " + std::to_string(i) + "\n", 0640);
    }
    // A few hundred at a time, so that each client run stays short.
    std::vector<std::string> ids;
    // Eight rounds of 250. The end is capped at the number of files, so a total that is not a
    // multiple of 250 would still work.
    for (std::size_t first = 0; first < files.size(); first += 250) {
        const auto added = Add({files.begin() + first, files.begin() + std::min(files.size(), first + 250)});
        ids.insert(ids.end(), added.begin(), added.end());
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(Items));
    std::size_t commandSize = 0;
    for (const auto& id : ids) {
        // As in the single restore above, the items stay root's and are made readable for the
        // host.
        ASSERT_EQ(::chmod(id.c_str(), 0644), 0);
        commandSize += id.size() + 3;
    }
    // Its Base64 alone is longer than Linux takes for one argument (128 KiB).
    ASSERT_GT(commandSize * 4 / 3, 128u * 1024u);
    for (const fs::path& owned : {var, var / "quarantine"}) {
        ASSERT_EQ(::chown(owned.c_str(), nobody.uid, nobody.gid), 0) << owned;
    }
    StartHost(nobody);
    ASSERT_EQ(Ctl({"count"}).out, std::to_string(Items) + "\n") << host->Err();

    // One answer for all of them: more than the default wait for one answer.
    std::vector<std::string> restore{ctl, "--settings", settingsFile.string(), "--timeout", "0", "restore"};
    // Every id is an argument of its own, so the client's command line stays clear of the limit
    // for a single argument.
    restore.insert(restore.end(), ids.begin(), ids.end());
    Child restoring(restore);

    // Started as a Child because Ctl would kill the client after 30 s; this wait allows 300 s.
    EXPECT_EQ(restoring.Wait(300s), 0) << restoring.Out() << restoring.Err() << host->Err();
    for (int i = 0; i < Items; ++i) {
        // Relies on Add giving ids in the order of its files, so that index i names the same item
        // in both lists. ASSERT stops at the first mismatch instead of reporting up to 2000 of
        // them.
        ASSERT_EQ(ReadFile(files[i]), "content " + std::to_string(i) + "\n") << files[i];
        ASSERT_FALSE(fs::exists(ids[i])) << ids[i];
    }
    EXPECT_EQ(Ctl({"count"}).out, "0\n");
}

} // namespace
