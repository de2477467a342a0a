/*
 * Runs copies of Elevon.exe as child processes and judges them by exit code, by the text on
 * standard error and by what is left on disk. The fixture gives a test a private program folder,
 * quarantine and targets; items are written with QuaFile::WriteItem, named in a JSON command,
 * encoded as Base64 and passed as the program's argument. A second fixture builds on the first: it
 * hands the quarantine to an unprivileged account and makes the copy setuid root, so its tests
 * need root and a mount that honours the bit. FolderChanges lets the kill test strike at a chosen
 * point of a restore. The exit code tells the kind of failure: 2 and 3 for a bad argument, 4 for
 * settings or program folder, 5 for a refused item, 7 for a refused caller, 1 and 6 for work that
 * failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "Ostrel/Base64.h"
#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuaItemReader.h"
#include "e2e/session/Processes.h"

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace E2e;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace Text = Nimbex::Utilities::Text;
namespace QuaFile = Nimbex::Utilities::QuaFile;

namespace {

// The encoder works on the library's own text type, so the UTF-8 text is converted on the way in
// and the result converted back for the command line.
std::string Base64(const std::string& text)
{
    return Text::ToUtf8(Nimbex::Utilities::Base64::Encode(Text::FromUtf8(text)));
}

// The items are taken as Json and not as a list of strings, so that a test can also pass a wrong
// type, such as a number among the paths. A braced list of paths at the call becomes a JSON array,
// even with a single path in it.
std::string RestoreCommand(const Json& items)
{
    return Json{{"type", "command"}, {"name", "quarantine.restore"}, {"id", "c1"}, {"payload", {{"items", items}}}}
        .dump();
}

// A copy of Elevon.exe in its own program folder, whose corvisk.json names a
// temporary quarantine folder.
class AnElevationProgram : public testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& folder : {program, quarantine, targets, elsewhere}) {
            fs::create_directories(folder);
            fs::permissions(folder, static_cast<fs::perms>(0755));
        }
        // Narrowed after the loop has given it 0755 like the others: only the owner may enter the
        // quarantine.
        fs::permissions(quarantine, static_cast<fs::perms>(0700));
        fs::copy_file(CORVISK_ELEVON, elevon);
        // The program looks for this file beside itself, which is why the tests run a copy and not
        // the built binary. It is writable by its owner only; a test below expects exit code 4
        // when everyone may write it.
        WriteFile(program / "corvisk.json", Json{{"quarantineDirectory", quarantine.string()}}.dump(), 0644);
    }

    // A new item in the folder whose content came from targets/<name>.
    std::string Item(const std::string& name, const std::string& content, std::uint32_t mode,
                     const fs::path& folder = {})
    {
        // An absolute name replaces targets altogether, because that is how operator/ joins paths.
        // The setuid tests rely on this to record an original path in another folder. An empty
        // folder argument means the quarantine.
        const auto item = QuaFile::WriteItem(Text::FromUtf8((folder.empty() ? quarantine : folder).string()),
                                             std::vector<std::uint8_t>(content.begin(), content.end()),
                                             (targets / name).string(), mode, L"Test.Threat");
        return Text::ToUtf8(item);
    }

    // Runs the copy to its end as the user of the test itself. Tests that need another user or a
    // signal start the program themselves.
    Outcome Elevon(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{elevon.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return E2e::Run(command);
    }

    // Must stay the first member: the paths below are built from it in order of declaration, and
    // elevon in turn needs program.
    TempFolder temp;
    fs::path program = temp / "program";
    fs::path elevon = program / "Elevon.exe";
    fs::path quarantine = temp / "quarantine";
    fs::path targets = temp / "targets";
    fs::path elsewhere = temp / "elsewhere";
};

TEST_F(AnElevationProgram, RestoresTheItemsWithTheirBytesAndModes)
{
    // The length is given because the content holds a zero byte, at which a plain C string would
    // end: 1 byte, then "ELF", then 4 more make 8. The literal is split after \x7f since the E
    // that follows would otherwise be read as another hex digit.
    const std::string binary("\x7f"
                             "ELF\0\1\2\xff",
                             8);
    // The modes 0750 and 0604 are unlike what a newly made file commonly gets, so they can only
    // match if the recorded mode was applied.
    const auto first = Item("tool", binary, 0750);
    const auto second = Item("notes.txt", "notes\n", 0604);

    const auto outcome = Elevon({Base64(RestoreCommand({first, second}))});
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(ReadFile(targets / "tool"), binary);
    EXPECT_EQ(fs::status(targets / "tool").permissions(), static_cast<fs::perms>(0750));
    EXPECT_EQ(ReadFile(targets / "notes.txt"), "notes\n");
    EXPECT_EQ(fs::status(targets / "notes.txt").permissions(), static_cast<fs::perms>(0604));
    // Removing the items is the caller's part.
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(AnElevationProgram, RefusesWhatIsNotARestoreOfItemsOfItsFolder)
{
    // A good item that would be restored if it stood alone. It is listed first in some of the
    // cases, so that a program which restores as it reads the list would leave targets/victim
    // behind.
    const auto item = Item("victim", "precious\n", 0644);
    // A genuine item, written the same way as the good one, so that its place outside the
    // quarantine is the only ground for refusing it.
    const auto foreign = Item("foreign", "from elsewhere\n", 0644, elsewhere);
    fs::create_symlink(foreign, quarantine / "0123456789abcdef0123456789abcdef.qua");
    WriteFile(quarantine / "plain.txt", "not an item\n");
    WriteFile(quarantine / "fake.qua", "not an item either\n", 0600);
    // As text this path begins with the quarantine folder, yet it leads to the foreign item; a
    // mere comparison of prefixes would accept it.
    const std::string viaDotDot = (quarantine / ".." / "elsewhere" / fs::path(foreign).filename()).string();

    // The codes follow the stage that refuses: 2 for the number of arguments, 3 for an argument
    // that does not decode to a list of texts, 5 for a path that is not an item of the folder. An
    // empty list of arguments and a list holding one empty text are different cases, with 2 and 3.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"no argument", {}, 2},
        {"two arguments", {Base64(RestoreCommand({item})), "x"}, 2},
        {"no Base64", {"not*base64!"}, 3},
        {"empty argument", {""}, 3},
        {"no JSON under the Base64", {Base64("{\"payload\": {\"items\": [")}, 3},
        {"no payload", {Base64(R"({"type":"command"})")}, 3},
        {"no items", {Base64(R"({"payload":{"deselected":[]}})")}, 3},
        {"items not a list", {Base64(R"({"payload":{"items":"a.qua"}})")}, 3},
        {"an item that is no text", {Base64(RestoreCommand({item, 7}))}, 3},
        {"an item of another folder", {Base64(RestoreCommand({item, foreign}))}, 5},
        {"a way out through ..", {Base64(RestoreCommand({viaDotDot}))}, 5},
        {"a relative name", {Base64(RestoreCommand({fs::path(item).filename().string()}))}, 5},
        {"a link in the folder",
         {Base64(RestoreCommand({(quarantine / "0123456789abcdef0123456789abcdef.qua").string()}))},
         5},
        {"a name that is no item name", {Base64(RestoreCommand({(quarantine / "plain.txt").string()}))}, 5},
        {"a file that is no item", {Base64(RestoreCommand({(quarantine / "fake.qua").string()}))}, 5},
        {"an item that is not there", {Base64(RestoreCommand({(quarantine / "missing.qua").string()}))}, 5},
    };
    for (const auto& c : cases) {
        const auto outcome = Elevon(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what << '\n' << outcome;
        EXPECT_TRUE(outcome.err.starts_with("Elevon.exe: ")) << c.what << '\n' << outcome.err;
        // Exactly one line break: the program reports a refusal as a single line, whatever the
        // input was.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.what << '\n' << outcome.err;
    }
    // Nothing was restored, not even the good item listed beside a bad one.
    EXPECT_FALSE(fs::exists(targets / "victim"));
    EXPECT_FALSE(fs::exists(targets / "foreign"));
    EXPECT_TRUE(fs::exists(item));
    EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(AnElevationProgram, TakesItsFolderOnlyFromTheSettingsBesideIt)
{
    const auto item = Item("victim", "precious\n", 0644);
    const std::string argument = Base64(RestoreCommand({item}));

    // The settings are first absent, then without a quarantine folder, then writable by everyone.
    // The argument stays valid throughout, so that the settings alone decide the outcome.
    fs::remove(program / "corvisk.json");
    auto outcome = Elevon({argument});
    EXPECT_EQ(outcome.exitCode, 4) << outcome;
    EXPECT_TRUE(outcome.err.starts_with("Elevon.exe: no settings file " + (program / "corvisk.json").string()))
        << outcome.err;

    WriteFile(program / "corvisk.json", "{}", 0644);
    outcome = Elevon({argument});
    EXPECT_EQ(outcome.exitCode, 4) << outcome;

    // This file names a folder that does not hold the item. Had it been accepted, the item would
    // be refused with 5, so 4 shows that the settings themselves were turned down.
    WriteFile(program / "corvisk.json", Json{{"quarantineDirectory", elsewhere.string()}}.dump(), 0666);
    outcome = Elevon({argument});
    EXPECT_EQ(outcome.exitCode, 4) << outcome;

    // A settings file of the working directory is not read.
    fs::remove(program / "corvisk.json");
    // These settings name the right quarantine, so reading them would let the restore succeed and
    // create targets/victim. The child is started with the temporary folder as its working
    // directory.
    WriteFile(temp / "corvisk.json", Json{{"quarantineDirectory", quarantine.string()}}.dump(), 0644);
    Child inTemp({elevon.string(), argument}, std::nullopt, temp.Path());
    EXPECT_EQ(inTemp.Wait(), 4) << inTemp.Err();
    EXPECT_FALSE(fs::exists(targets / "victim"));
}

TEST_F(AnElevationProgram, ReportsARestoreThatFailsAndOverwritesNothing)
{
    // The argument and the item are in order here, so the failure comes from the restore itself
    // and gives 1, unlike the refusals. The item stays, and so the quarantined content is not lost
    // with the failed attempt.
    const auto item = Item("present", "quarantined\n", 0644);
    WriteFile(targets / "present", "already here\n");
    const auto outcome = Elevon({Base64(RestoreCommand({item}))});
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_TRUE(outcome.err.starts_with("Elevon.exe: could not restore 1 of 1 items")) << outcome.err;
    EXPECT_EQ(ReadFile(targets / "present"), "already here\n");
    EXPECT_TRUE(fs::exists(item));
}

// Wakes on every entry made, written or renamed into a folder (inotify), so
// that a test can act at the moment a condition on the folder comes true.
class FolderChanges {
public:
    // The descriptor is non-blocking because WaitUntil reads until nothing is left; a blocking
    // read would hang there once the queue is empty.
    explicit FolderChanges(const fs::path& folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    ~FolderChanges() { ::close(fd); }
    // The object owns the descriptor; a copy would close the same number a second time.
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // True once the condition holds, checked after each batch of changes;
    // false when it still does not when the timeout passes.
    bool WaitUntil(const std::function<bool()>& condition, Clock::duration timeout = 20s) const
    {
        // The condition is checked before any waiting, so one that already holds returns at once.
        // The watch exists from construction on: a change between the check and the poll stays
        // queued and wakes the poll, and none is missed. After a poll that timed out the condition
        // gets one last check before false is returned.
        const auto deadline = Clock::now() + timeout;
        while (!condition()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd polled{fd, POLLIN, 0};
            ::poll(&polled, 1, static_cast<int>(left));
            // The events themselves are not looked at; they serve only to wake. The buffer is
            // aligned for the structures the kernel writes into it.
            alignas(inotify_event) std::array<char, 65536> events{};
            // Empties the queue, since events left over would make the next poll return at once
            // and turn the wait into a busy loop.
            while (::read(fd, events.data(), events.size()) > 0) {
            }
        }
        return true;
    }

private:
    int fd;
};

// Killed at any moment, it leaves the target whole or absent and the item intact.
TEST_F(AnElevationProgram, KilledWhileRestoringLeavesTheTargetWholeOrAbsent)
{
    // 64 MiB (67108864 bytes), large enough that writing takes a while and a kill can land in the
    // middle of it.
    constexpr std::size_t size = 64u << 20;
    std::string content(size, '\0');
    // Marks the start of each 4096-byte block with the low byte of its number: block 3 gets 3,
    // block 300 gets 44. Blocks that are missing or swapped with a neighbour then show in the
    // comparison of contents.
    for (std::size_t at = 0; at < size; at += 4096) {
        content[at] = static_cast<char>(at / 4096);
    }
    const auto item = Item("large.bin", content, 0640);
    const auto itemSize = fs::file_size(item);
    const std::string argument = Base64(RestoreCommand({item}));

    // The size of the temporary file beside the target, while there is one.
    const auto temporarySize = [&]() -> std::optional<std::uintmax_t> {
        // The file can be renamed or vanish between the listing and the question for its size, so
        // the error is taken as "not there" and does not throw.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(targets, error)) {
            const auto bytes = fs::file_size(entry.path(), error);
            if (entry.path().extension() == ".restoring" && !error) {
                return bytes;
            }
        }
        return std::nullopt;
    };
    // In the order a restore passes through them. A missing temporary file counts as size 0, so
    // the half-way condition waits for 33554432 bytes in a file that exists.
    const struct {
        const char* moment;
        std::function<bool()> reached;
    } moments[] = {
        {"at its start", [] { return true; }},
        {"once the temporary file is there", [&] { return temporarySize().has_value(); }},
        {"once half the content is written", [&] { return temporarySize().value_or(0) >= size / 2; }},
        {"once all the content is written", [&] { return temporarySize().value_or(0) >= size; }},
        {"once the target is there", [&] { return fs::exists(targets / "large.bin"); }},
    };
    bool killedMidway = false;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.moment);
        // Made before the child starts, so that its first change to the folder is already seen.
        const FolderChanges changes(targets);
        Child elevon({this->elevon.string(), argument});
        EXPECT_TRUE(changes.WaitUntil(moment.reached)); // the moment of the fault
        elevon.Signal(SIGKILL);
        // The child may have ended by itself before the signal arrived, so the code is kept and
        // not asserted.
        const int code = elevon.Wait();
        ASSERT_EQ(fs::file_size(item), itemSize);
        bool partial = false;
        // The paths are collected first because the loop removes them, and removing entries while
        // iterating over the folder gives no dependable listing.
        const std::vector<fs::path> left(fs::directory_iterator(targets), fs::directory_iterator{});
        for (const auto& path : left) {
            if (path.filename() == "large.bin") {
                ASSERT_EQ(fs::file_size(path), size);
                ASSERT_EQ(ReadFile(path), content);
            } else {
                partial = true; // a temporary file, never under the target's name
            }
            // The next round needs an empty folder: an existing target would make the restore
            // fail, and an old temporary file would satisfy a condition too early.
            fs::remove(path);
        }
        // A killed run that left a temporary file was stopped while writing.
        killedMidway = killedMidway || (code == -1 && partial);
    }
    // Without at least one kill during the writing, the rounds above would pass without having
    // tested an interrupted restore.
    EXPECT_TRUE(killedMidway);
    // An undisturbed run at the end shows that the item still gives its full content after the
    // kills; the rounds compared only its size.
    const auto outcome = Elevon({argument});
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(ReadFile(targets / "large.bin"), content);
}

// A setuid-root copy run by an unprivileged caller who may write the
// quarantine folder and is the account it serves, as an unprivileged host is.
class ASetuidElevationProgram : public AnElevationProgram {
protected:
    void SetUp() override
    {
        // The base builds the folders and the copy first; the steps below change their owners and
        // modes. A skip here also keeps the test's body from running.
        AnElevationProgram::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to install Elevon.exe setuid and run it as another user";
        }
        struct statvfs mount {};
        // On a mount with nosuid the kernel ignores the setuid bit, and the program would run with
        // the caller's rights only.
        if (::statvfs(temp.Path().c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
            GTEST_SKIP() << "the temporary folder does not honour setuid programs";
        }
        // Lets the other user pass through the temporary folder to the program and to its own
        // folders.
        fs::permissions(temp.Path(), static_cast<fs::perms>(0755));
        fs::create_directories(callers);
        ASSERT_EQ(::chown(callers.c_str(), nobody.uid, nobody.gid), 0);
        ASSERT_EQ(::chown(quarantine.c_str(), nobody.uid, nobody.gid), 0);
        ASSERT_EQ(::chmod(elevon.c_str(), 04755), 0);
        // The caller is the account it serves, as the host's service account is.
        WriteFile(
            program / "corvisk.json",
            Json{{"quarantineDirectory", quarantine.string()}, {"elevation", {{"allowedUser", nobody.uid}}}}.dump(),
            0644);
    }

    // An item the caller made: its metadata claims root as the owner (it is
    // written as root), but its ".qua" file is the caller's.
    std::string CallersItem(const fs::path& target, mode_t mode)
    {
        // The target is absolute and so stands as it is, not below targets.
        const auto item = Item(target.string(), "#!/bin/sh\n", mode);
        // EXPECT and not ASSERT, because ASSERT may only be used in a function that returns
        // nothing.
        EXPECT_EQ(::chown(item.c_str(), nobody.uid, nobody.gid), 0);
        return item;
    }

    static struct stat Stat(const fs::path& path)
    {
        // lstat describes a symbolic link itself and not the file it leads to. The word struct is
        // needed because the function stat hides the type of the same name.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    }

    // The argument that has the program record the flags of the items.
    static std::string Rewrite(const std::vector<Json>& changes)
    {
        // Object and array are built explicitly, so that no changes give {"items":[]} and not
        // null.
        Json command = Json::object();
        command["items"] = Json::array();
        for (const auto& change : changes) {
            command["items"].push_back(change);
        }
        return "--rewrite=" + Base64(command.dump());
    }

    // A change as a host sends it: the flag and the scan that gave it.
    static Json Change(const std::string& item, bool clean)
    {
        // A detection belongs to an infected result only; a clean one that carries a detection is
        // refused as malformed, which a test below checks.
        Json rescan = {{"scanTime", 1767225600}, {"scanResult", clean ? "clean" : "infected"}, {"scanDatabase", 27000}};
        if (!clean) {
            rescan["scanDetection"] = "Corvisk.Test.EICAR.UNOFFICIAL";
        }
        return {{"item", item}, {"clean", clean}, {"rescan", rescan}};
    }

    fs::path callers = temp / "callers"; // a folder of the caller; targets is root's
};

// Who may make a setuid-root copy restore root's item into a folder only root may write.
TEST_F(ASetuidElevationProgram, ServesOnlyRootAndTheAllowedUserFromAProgramFolderOnlyRootMayChange)
{
    const passwd* account = ::getpwuid(nobody.uid);
    ASSERT_NE(account, nullptr) << "no account of uid " << nobody.uid;
    // Copied at once, since a later account lookup may overwrite what getpwuid returned.
    const std::string nobodyName = account->pw_name;
    const auto item = Item((targets / "precious").string(), "root's\n", 0644);
    // The case without the setuid bit must get as far as writing the target. If the item were
    // unreadable, that run would fail earlier and for another reason.
    ASSERT_EQ(::chmod(item.c_str(), 0644), 0); // readable even without the setuid bit
    const std::string argument = Base64(RestoreCommand({item}));

    // 7 means that the caller is not allowed, 4 that the settings or the program folder are not
    // acceptable. Without the setuid bit there are no rights to lend, so the caller is not turned
    // away with 7 but fails with 1 at the folder of root. Write permission for a group matters by
    // the group: 0775 is refused with nobody's group and accepted with group 0.
    const struct {
        const char* what;
        Json allowedUser; // null: no elevation.allowedUser in the settings
        mode_t programMode;
        std::optional<RunAs> caller; // nothing: root
        gid_t folderGroup;
        mode_t folderMode;
        int exitCode;
    } cases[] = {
        {"any user, when no one is allowed", nullptr, 04755, nobody, 0, 0755, 7},
        {"the allowed user by name", nobodyName, 04755, nobody, 0, 0755, 0},
        {"the allowed user by uid", nobody.uid, 04755, nobody, 0, 0755, 0},
        {"the allowed user by uid as text", std::to_string(nobody.uid), 04755, nobody, 0, 0755, 0},
        {"a user other than the allowed one", 12345, 04755, nobody, 0, 0755, 7},
        {"root, when no one is allowed", nullptr, 04755, std::nullopt, 0, 0755, 0},
        {"an allowed user that does not exist", "no-such-corvisk-user", 04755, nobody, 0, 0755, 4},
        {"a user without the setuid bit, with its own rights", nullptr, 0755, nobody, 0, 0755, 1},
        {"a program folder of a group that may write it", nobodyName, 04755, nobody, nobody.gid, 0775, 4},
        {"a program folder that root's group may write", nobodyName, 04755, nobody, 0, 0775, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings, owners and modes are set anew for each case, because the one before may have
        // left others. A null allowedUser leaves the whole elevation member out.
        Json settings{{"quarantineDirectory", quarantine.string()}};
        if (!c.allowedUser.is_null()) {
            settings["elevation"] = {{"allowedUser", c.allowedUser}};
        }
        WriteFile(program / "corvisk.json", settings.dump(), 0644);
        ASSERT_EQ(::chown(program.c_str(), 0, c.folderGroup), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(elevon.c_str(), c.programMode), 0);
        // The quarantine folder is the caller's, as an unprivileged host's is its own.
        const RunAs owner = c.caller.value_or(RunAs{0, 0});
        ASSERT_EQ(::chown(quarantine.c_str(), owner.uid, owner.gid), 0);

        const auto outcome = E2e::Run({elevon.string(), argument}, c.caller);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
        if (c.exitCode == 0) {
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(ReadFile(targets / "precious"), "root's\n");
            EXPECT_EQ(Stat(targets / "precious").st_uid, 0u);
        } else {
            EXPECT_TRUE(outcome.err.starts_with("Elevon.exe: ")) << outcome.err;
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
            EXPECT_FALSE(fs::exists(targets / "precious"));
        }
        EXPECT_TRUE(fs::exists(item));
        // Clears the target for the next case, which would otherwise fail on an existing file.
        // Removing a file that is not there is no error.
        fs::remove(targets / "precious");
    }
}

TEST_F(ASetuidElevationProgram, RestoresTheCallersOwnItemsWithTheCallersRightsOnly)
{
    // The folder "made" does not exist yet, so the restore has to create it with the caller's
    // rights. The recorded mode has the setuid bit, which must not survive.
    const auto own = CallersItem(callers / "made" / "tool", 04755);
    // This item file stays root's, so its recorded owner and mode count in full. It comes second
    // to show that restoring the caller's item did not give up the rights for the rest of the
    // list.
    const auto scanned = Item((targets / "daemon").string(), "daemon\n", 04755);

    const auto outcome = E2e::Run({elevon.string(), Base64(RestoreCommand({own, scanned}))}, nobody);
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(outcome.err, "");
    // The caller's item and the folder made for it are the caller's, without set-id bits.
    for (const auto& [path, mode] : {std::pair{callers / "made" / "tool", 0755}, {callers / "made", 0700}}) {
        // The mask 07777 keeps the set-id and sticky bits in view: a leftover setuid bit would
        // read 04755 and not match 0755.
        const auto info = Stat(path);
        EXPECT_EQ(info.st_uid, nobody.uid) << path;
        EXPECT_EQ(info.st_gid, nobody.gid) << path;
        EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << path;
    }
    EXPECT_EQ(ReadFile(callers / "made" / "tool"), "#!/bin/sh\n");
    // The scanner's item, listed after it, still comes back with its recorded owner and mode.
    const auto info = Stat(targets / "daemon");
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 04755u);
    EXPECT_EQ(ReadFile(targets / "daemon"), "daemon\n");
}

TEST_F(ASetuidElevationProgram, DoesNotRestoreTheCallersOwnItemsWhereTheCallerMayNotWrite)
{
    // One target lies directly in root's folder, the other below a folder that would have to be
    // made there first. The check for an empty folder at the end covers a stray "new" as well as a
    // temporary file.
    for (const fs::path& target : {targets / "tool", targets / "new" / "tool"}) {
        const auto own = CallersItem(target, 04755);
        const auto outcome = E2e::Run({elevon.string(), Base64(RestoreCommand({own}))}, nobody);
        EXPECT_EQ(outcome.exitCode, 1) << target << '\n' << outcome;
        EXPECT_TRUE(outcome.err.starts_with("Elevon.exe: could not restore 1 of 1 items")) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_TRUE(fs::exists(own));
    }
    EXPECT_TRUE(fs::is_empty(targets));
}

// A host that is not root records the rescan of root's item through the
// program, and the item stays one whose recorded owner a restore honours.
TEST_F(ASetuidElevationProgram, RecordsTheFlagOfRootsItemInACopyOfRootsThatKeepsAllElse)
{
    const auto item = Item((targets / "daemon").string(), "daemon\n", 04755);
    // Owner, mode and inode are taken before the rewrite, as the measure for what has to change
    // and what must stay.
    const auto before = Stat(item);
    ASSERT_EQ(before.st_uid, 0u);
    ASSERT_EQ(before.st_mode & 07777, 0640u); // readable by the host's group, as root wrote it
    const auto old = QuaFile::ReadInfo(Text::FromUtf8(item));
    ASSERT_FALSE(old.IsClean());

    auto outcome = E2e::Run({elevon.string(), Rewrite({Change(item, true)})}, nobody);
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(outcome.err, "");

    const auto after = Stat(item);
    // A new inode shows that the item was replaced by a new file and not edited in place. The new
    // file must have the same owner, group and mode as the old one.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    const auto now = QuaFile::ReadInfo(Text::FromUtf8(item));
    EXPECT_TRUE(now.IsClean());
    EXPECT_EQ(now.GetOriginalPath(), old.GetOriginalPath());
    EXPECT_EQ(now.GetMode(), old.GetMode());
    EXPECT_EQ(now.GetSha256(), old.GetSha256());
    EXPECT_EQ(now.GetThreatName(), old.GetThreatName());
    EXPECT_EQ(now.GetTimeStamp().ToUnixSeconds(), old.GetTimeStamp().ToUnixSeconds());
    // The single entry is the item: neither the old file nor a temporary one stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(quarantine), fs::directory_iterator{}), 1);
    // The scan that gave the flag is kept with the item.
    const auto kept =
        Nimbex::Utilities::QuaItemReader(Text::FromUtf8(quarantine.string()), Text::FromUtf8(item)).LastRescan();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->result, QuaFile::RescanRecord::Result::Clean);
    EXPECT_EQ(kept->time.ToUnixSeconds(), 1767225600);
    EXPECT_EQ(kept->databaseVersion, 27000u);

    // The restore after the rewrite is the real proof: only an item file owned by root gets its
    // recorded owner and setuid bit back, so a copy owned by the caller would fail here.
    outcome = E2e::Run({elevon.string(), Base64(RestoreCommand({item}))}, nobody);
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    const auto restored = Stat(targets / "daemon");
    EXPECT_EQ(restored.st_uid, 0u);
    EXPECT_EQ(restored.st_mode & 07777, 04755u);
    EXPECT_EQ(ReadFile(targets / "daemon"), "daemon\n");
}

TEST_F(ASetuidElevationProgram, RewritesNoItemButRootsOfItsFolder)
{
    const auto roots = Item((targets / "a").string(), "a\n", 0644);
    const auto own = CallersItem(callers / "b", 0644);
    const auto foreign = Item("c", "c\n", 0644, elsewhere);
    const auto link = (quarantine / "0123456789abcdef0123456789abcdef.qua").string();
    fs::create_symlink(roots, link);
    // A rewrite makes a new file, so an unchanged inode at the end shows that none took place.
    const auto inode = [](const std::string& path) { return Stat(path).st_ino; };
    const auto rootsInode = inode(roots);
    const auto ownInode = inode(own);
    // Each malformed entry starts as a valid change to root's item and differs in one member, so
    // that this member alone can be the reason for the refusal.
    Json withUid = Change(roots, true);
    withUid["uid"] = 1000;
    Json textFlag = Change(roots, true);
    textFlag["clean"] = "true";
    Json noRescan = Change(roots, true);
    noRescan.erase("rescan");
    Json detectionOfClean = Change(roots, true);
    detectionOfClean["rescan"]["scanDetection"] = "x";

    // A well-formed request for the caller's item or a link gives 1, a wrong form gives 3. An item
    // of another folder gives 5 for the whole request, and root's item listed before it must stay
    // as it was.
    const struct {
        const char* what;
        std::string argument;
        int exitCode;
    } cases[] = {
        {"the caller's own item", Rewrite({Change(own, true)}), 1},
        {"a link to root's item", Rewrite({Change(link, true)}), 1},
        {"an item of another folder beside root's", Rewrite({Change(roots, true), Change(foreign, true)}), 5},
        {"no Base64", "--rewrite=not*base64!", 3},
        {"no items", Rewrite({}), 3},
        {"an entry with a member more", Rewrite({withUid}), 3},
        {"a flag that is no Boolean", Rewrite({textFlag}), 3},
        {"an entry without its rescan", Rewrite({noRescan}), 3},
        {"a clean rescan with a detection", Rewrite({detectionOfClean}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto byNobody = E2e::Run({elevon.string(), c.argument}, nobody);
        EXPECT_EQ(byNobody.exitCode, c.exitCode) << byNobody;
        EXPECT_TRUE(byNobody.err.starts_with("Elevon.exe: ")) << byNobody.err;
        EXPECT_EQ(std::count(byNobody.err.begin(), byNobody.err.end(), '\n'), 1) << byNobody.err;
    }
    // Without the setuid bit the caller's rights cannot make a file of root's.
    ASSERT_EQ(::chmod(elevon.c_str(), 0755), 0);
    EXPECT_EQ(E2e::Run({elevon.string(), Rewrite({Change(roots, true)})}, nobody).exitCode, 6);

    // Checked after all the runs, the one without the setuid bit included: the same files with the
    // flag still unset, and the caller's item still the caller's.
    EXPECT_EQ(inode(roots), rootsInode);
    EXPECT_EQ(inode(own), ownInode);
    EXPECT_FALSE(QuaFile::ReadInfo(Text::FromUtf8(roots)).IsClean());
    EXPECT_FALSE(QuaFile::ReadInfo(Text::FromUtf8(own)).IsClean());
    EXPECT_EQ(Stat(own).st_uid, nobody.uid);
}

} // namespace
