/*
 * Runs the bus-host program on temporary folders to test how its password is set, moved, loaded
 * and replaced. One helper forks it with --set-password on a pseudo-terminal, waits for each
 * prompt before typing an entry and collects what the screen shows; the tests then check the exit
 * code, the files left behind and the error output. Another helper starts a full host on the same
 * folder and sends a protected command through its socket, which shows that the stored hash is
 * really enforced. The tests share no state, as each makes its own folder, and those that need a
 * terminal are skipped when the system gives none.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace {

using namespace HostHarness;
using nlohmann::json;

// bus-host --set-password on a pseudo-terminal of its own.
class ASetPasswordRun {
public:
    // The parent keeps the master end; the child gets the slave end as standard input and output,
    // while its error output goes to a file and so does not mix with the prompts. If the terminal
    // cannot be set up, pid stays -1 and Ready() is false.
    explicit ASetPasswordRun(const std::string& settingsFile, const std::string& stderrFile)
    {
        // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal; O_CLOEXEC
        // keeps the master end out of the program started below.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return;
        }
        // ptsname gives a pointer to a static buffer, so the name is copied at once.
        const std::string slave = ::ptsname(master);
        const std::string program = BinaryDirectory() + "/bus-host";
        std::vector<std::string> arguments{program, "--set-password", "--settings", settingsFile};
        // execv takes pointers to mutable characters, ended by a null pointer. They point into
        // `arguments`, which must not change from here on. Everything that allocates is done
        // before the fork, leaving the child plain system calls.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // O_CLOEXEC closes this descriptor at the exec, but the copy that dup2 makes as number 2
        // does not inherit the flag and stays open.
        const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            // Opened by a session leader, the terminal becomes its controlling one.
            const int tty = ::open(slave.c_str(), O_RDWR);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(err, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(err);
    }

    ~ASetPasswordRun()
    {
        // A child that Wait() has reaped is left alone, since its pid may belong to another
        // process by then. The test for pid > 0 matters too: kill(-1, ...) would signal every
        // process the user may signal.
        if (pid > 0 && !exitCode) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0) {
            ::close(master);
        }
    }

    // Reads the terminal until the text has appeared (or 10 s pass).
    bool AwaitOutput(const std::string& text)
    {
        // One deadline for the whole wait: output that trickles in without the text does not
        // extend it, because the time left is worked out anew before each poll.
        const auto deadline = Clock::now() + 10s;
        // The search starts behind the last match, so a prompt that was already answered does not
        // count a second time.
        while (screen.find(text, seen) == std::string::npos) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd wait{master, POLLIN, 0};
            if (left <= 0 || ::poll(&wait, 1, left) <= 0) {
                return false;
            }
            char chunk[1024];
            const ssize_t count = ::read(master, chunk, sizeof chunk);
            // On Linux the read fails once the child has gone and the slave end is closed, so a
            // program that ended early ends the wait without using up the 10 s.
            if (count <= 0) {
                return false;
            }
            screen.append(chunk, static_cast<std::size_t>(count));
        }
        // After "New password: " at the very start of the screen, `seen` is 14, and the next
        // search begins at that offset.
        seen = screen.find(text, seen) + text.size();
        return true;
    }

    // A short write counts as a failure. The ASSERT leaves just this method; the caller runs on
    // with the failure recorded.
    void Type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }

    // Types the two entries at their prompts; false when a prompt never came.
    bool Answer(const std::string& first, const std::string& again)
    {
        // A new terminal echoes by default, so keys sent before the program asks could appear on
        // the screen and fail the echo check in SetPasswordOn.
        if (!AwaitOutput("New password: ")) {
            return false;
        }
        // The Enter key sends a carriage return, not a newline.
        Type(first + "\r");
        if (!AwaitOutput("Again: ")) {
            return false;
        }
        Type(again + "\r");
        return true;
    }

    // Blocks until the child ends, with no time limit. A normal end gives the exit code and a
    // signal gives 128 plus its number, so SIGKILL (9) reads as 137. Call it once: it reaps the
    // child.
    int Wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Gathers what was printed after the last prompt, so that Screen() would show an echoed
        // entry. The result is ignored, as there may be no further output.
        AwaitOutput("\n");
        return *exitCode;
    }

    const std::string& Screen() const { return screen; }
    // False when the system has no pseudo-terminals to give.
    bool Ready() const { return pid > 0; }

private:
    int master = -1;
    pid_t pid = -1;
    // Empty until Wait() has reaped the child; the destructor goes by this.
    std::optional<int> exitCode;
    std::string screen;
    // Offset in `screen` just past the last text that was found.
    std::size_t seen = 0;
};

// A host on the settings answers a protected command with the password only.
void ExpectProtectedBy(const TempFolder& folder, const std::string& settings, const std::string& password)
{
    const std::string socket = folder / "run/bus.sock";
    HostProcess host({"--settings", settings, "--socket", socket, "--quarantine", folder / "q"}, folder / "host.err");
    ASSERT_TRUE(host.WaitUntilAccepting(socket)) << ReadFile(folder / "host.err");
    Client client(socket);
    // With no items to delete, success or failure depends on the password alone.
    auto command = Command("quarantine.delete", "pw", {{"items", json::array()}});
    EXPECT_EQ(client.Call(command)->at("success"), false);
    command["password"] = password;
    EXPECT_EQ(client.Call(command)->at("success"), true);
}

// Sets the password on the settings file; false (with a failure) when it did not work.
bool SetPasswordOn(const TempFolder& folder, const std::string& settings, const std::string& password)
{
    // False without a recorded failure means there was no pseudo-terminal. Callers tell the two
    // cases apart with HasFailure() and skip or fail accordingly.
    ASetPasswordRun run(settings, folder / "set.err");
    if (!run.Ready()) {
        return false;
    }
    if (!run.Answer(password, password)) {
        ADD_FAILURE() << run.Screen();
        return false;
    }
    const int code = run.Wait();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(code, 0) << ReadFile(folder / "set.err");
    EXPECT_EQ(run.Screen().find(password), std::string::npos) << "echoed: " << run.Screen();
    return code == 0;
}

TEST(SettingAPassword, AsksTwiceWithoutEchoAndProtectsTheHostWithIt)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    const std::string before = R"({"logLevel": 0})";
    WriteFile(settings, before);
    if (!SetPasswordOn(folder, settings, "s3same-and-long")) {
        if (!HasFailure()) {
            GTEST_SKIP() << "no pseudo-terminal";
        }
        return;
    }
    // The hash goes into its own file beside the settings, which stay as they
    // were: clients read the settings, and must not read the hash.
    EXPECT_EQ(ReadFile(settings), before);
    const std::string hash = ReadFile(folder / "password");
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("s3same-and-long"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "password").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so a stray special bit would fail the test as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ExpectProtectedBy(folder, settings, "s3same-and-long");
}

// Older versions kept the hash in the settings file: the host still takes it
// from there, and --move-password-hash (what the package's upgrade runs) puts
// it into the hash file without changing the password.
TEST(SettingAPassword, KeptInTheSettingsFileStillProtectsAndMovesIntoTheHashFile)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    WriteFile(settings, R"({"logLevel": 0})");
    if (!SetPasswordOn(folder, settings, "0ld-pass-and-long")) {
        if (!HasFailure()) {
            GTEST_SKIP() << "no pseudo-terminal";
        }
        return;
    }
    std::string hash = ReadFile(folder / "password");
    hash.pop_back(); // the newline
    // With the hash file gone, the settings are the one place left from which the host can take
    // the hash.
    ASSERT_EQ(::unlink((folder / "password").c_str()), 0);
    WriteFile(settings, json{{"logLevel", 0}, {"password", {{"hash", hash}}}}.dump());
    ExpectProtectedBy(folder, settings, "0ld-pass-and-long");
    EXPECT_NE(ReadFile(folder / "host.err").find("--move-password-hash"), std::string::npos)
        << "the host says how to move it: " << ReadFile(folder / "host.err");

    HostProcess move({"--move-password-hash", "--settings", settings}, folder / "move.err");
    EXPECT_EQ(move.WaitForExit(), 0) << ReadFile(folder / "move.err");
    // The whole "password" object has to go, not just its "hash" member, while the other settings
    // stay.
    EXPECT_EQ(json::parse(ReadFile(settings)), (json{{"logLevel", 0}}));
    EXPECT_EQ(ReadFile(folder / "password"), hash + "\n");
    ExpectProtectedBy(folder, settings, "0ld-pass-and-long");
    EXPECT_EQ(ReadFile(folder / "host.err").find("--move-password-hash"), std::string::npos)
        << ReadFile(folder / "host.err");

    // A second run finds nothing to move. It must still succeed and leave the hash file as it is,
    // so that an upgrade can be repeated.
    HostProcess again({"--move-password-hash", "--settings", settings}, folder / "move.err");
    EXPECT_EQ(again.WaitForExit(), 0) << ReadFile(folder / "move.err");
    EXPECT_EQ(ReadFile(folder / "password"), hash + "\n");
}

// A hash file the host cannot use stops it: it must not serve without the
// password it was given.
TEST(AHostWithABrokenHashFile, RefusesToStart)
{
    // The settings name the hash file by a relative path, and the test puts that file beside the
    // settings.
    TempFolder folder;
    const std::string settings = folder / "s.json";
    WriteFile(settings, R"({"password": {"hashFile": "pw"}})");
    WriteFile(folder / "pw", "plain-text-password\n");
    HostProcess host({"--settings", settings, "--socket", folder / "run/bus.sock", "--quarantine", folder / "q"},
                     folder / "host.err");
    // Not the 1 with which a refused --set-password ends.
    EXPECT_EQ(host.WaitForExit(), 3);
    EXPECT_NE(ReadFile(folder / "host.err").find("holds no Argon2id hash"), std::string::npos)
        << ReadFile(folder / "host.err");
}

// One state of the hash file before the password is set, and the mode expected afterwards.
struct FileAccess {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    mode_t mode;
    bool otherOwner; // owned by uid and gid 65534 (only when the test runs as root)
    mode_t modeAfter;
};

// Test names carry the case; so does gtest's output.
void PrintTo(const FileAccess& c, std::ostream* out)
{
    *out << c.what;
}

class AHashFileGettingAPassword : public ::testing::TestWithParam<FileAccess> {};

// The package makes the hash file beforehand, owned by the service account;
// root's --set-password keeps that.
TEST_P(AHashFileGettingAPassword, KeepsItsOwnerGroupAndModeButNotOthersAccess)
{
    const auto& c = GetParam();
    if (c.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file another owner";
    }
    TempFolder folder;
    const std::string settings = folder / "s.json";
    const std::string hashFile = folder / "password";
    WriteFile(settings, R"({"logLevel": 0})");
    WriteFile(hashFile, "");
    // The group is set even when the owner stays the same: a new file can take its group from the
    // folder, and the check below needs a known one.
    const uid_t owner = c.otherOwner ? 65534 : ::geteuid();
    const gid_t group = c.otherOwner ? 65534 : ::getegid();
    ASSERT_EQ(::chown(hashFile.c_str(), owner, group), 0);
    // Unlike the mode given when a file is created, chmod is not cut down by the umask, so the
    // case starts with exactly the bits it names.
    ASSERT_EQ(::chmod(hashFile.c_str(), c.mode), 0);
    {
        ASetPasswordRun run(settings, folder / "set.err");
        if (!run.Ready()) {
            GTEST_SKIP() << "no pseudo-terminal";
        }
        ASSERT_TRUE(run.Answer("s3same-and-long", "s3same-and-long")) << run.Screen();
        ASSERT_EQ(run.Wait(), 0) << ReadFile(folder / "set.err");
    }
    struct stat info {};
    ASSERT_EQ(::stat(hashFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.modeAfter);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(ReadFile(hashFile).rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(ReadFile(settings), R"({"logLevel": 0})");
}

// Just the last case changes: 0644 loses the read bit for others and becomes 0640. The group's
// read bit survives in each case that has it.
INSTANTIATE_TEST_SUITE_P(OwnersAndModes, AHashFileGettingAPassword,
                         ::testing::Values(FileAccess{"private", 0600, false, 0600},
                                           FileAccess{"readable_by_its_group", 0640, false, 0640},
                                           FileAccess{"of_another_user", 0640, true, 0640},
                                           FileAccess{"readable_by_everyone", 0644, false, 0640}),
                         [](const auto& info) { return std::string(info.param.what); });

// Both entries are also far too short, yet the message must be about the difference.
TEST(SettingAPassword, ChangesNothingWhenTheTwoEntriesDiffer)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    const std::string before = R"({"logLevel": 0})";
    WriteFile(settings, before);
    ASetPasswordRun run(settings, folder / "set.err");
    if (!run.Ready()) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    ASSERT_TRUE(run.Answer("one", "two")) << run.Screen();

    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(ReadFile(folder / "set.err").find("the passwords differ"), std::string::npos);
    EXPECT_EQ(ReadFile(settings), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "password"));
}

// A running host takes a changed hash on SIGHUP (the unit's reload), and
// keeps the one it had when the file cannot be read then.
TEST(SettingAPassword, ReachesARunningHostOnSighup)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    WriteFile(settings, R"({"logLevel": 0})");
    if (!SetPasswordOn(folder, settings, "first-password")) {
        if (!HasFailure()) {
            GTEST_SKIP() << "no pseudo-terminal";
        }
        return;
    }
    const std::string socket = folder / "run/bus.sock";
    HostProcess host({"--settings", settings, "--socket", socket, "--quarantine", folder / "q"}, folder / "host.err");
    ASSERT_TRUE(host.WaitUntilAccepting(socket)) << ReadFile(folder / "host.err");
    Client client(socket);
    // Uses one connection throughout, so a changed hash must also reach clients that connected
    // before the signal. A missing reply counts as not accepted.
    const auto accepts = [&](const std::string& password) {
        auto command = Command("quarantine.delete", "pw", {{"items", json::array()}});
        command["password"] = password;
        const auto reply = client.Call(command);
        return reply && reply->at("success") == true;
    };
    ASSERT_TRUE(accepts("first-password"));
    ASSERT_TRUE(SetPasswordOn(folder, settings, "second-password"));
    EXPECT_TRUE(accepts("first-password")) << "until it is told";

    host.Signal(SIGHUP);
    // The signal is handled at some later moment, hence the polling. Once the new password works,
    // the old one must fail at once.
    EXPECT_TRUE(TestSupport::Eventually([&] { return accepts("second-password"); }, 10s, 50ms))
        << ReadFile(folder / "host.err");
    EXPECT_FALSE(accepts("first-password"));

    WriteFile(folder / "password", "not a hash\n");
    host.Signal(SIGHUP);
    // Waiting for the log line proves that the host has handled the second signal; otherwise the
    // check after it could pass before the bad file was even read.
    EXPECT_TRUE(TestSupport::Eventually([&] {
        return ReadFile(folder / "host.err").find("keeps the password it had") != std::string::npos;
    })) << ReadFile(folder / "host.err");
    EXPECT_TRUE(accepts("second-password"));
}

// The entry takes 12 bytes but has 11 characters, so a check that counted bytes would accept it.
// The program still asks for it twice before it refuses.
TEST(SettingAPassword, RefusesOneOfFewerThanTwelveCharacters)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    WriteFile(settings, "{}");
    ASetPasswordRun run(settings, folder / "set.err");
    if (!run.Ready()) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    // Eleven characters, one of them two bytes long.
    ASSERT_TRUE(run.Answer("p\xc3\xa4sswort-12", "p\xc3\xa4sswort-12")) << run.Screen();

    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(ReadFile(folder / "set.err").find("the password needs at least 12 characters"), std::string::npos)
        << ReadFile(folder / "set.err");
    EXPECT_EQ(ReadFile(settings), "{}");
    EXPECT_FALSE(std::filesystem::exists(folder / "password"));
}

// Started as a plain process, without the pseudo-terminal that ASetPasswordRun provides.
TEST(SettingAPassword, RefusesWithoutATerminal)
{
    TempFolder folder;
    const std::string settings = folder / "s.json";
    WriteFile(settings, "{}");
    HostProcess run({"--set-password", "--settings", settings}, folder / "set.err");

    EXPECT_EQ(run.WaitForExit(), 1);
    EXPECT_NE(ReadFile(folder / "set.err").find("asks at a terminal"), std::string::npos)
        << ReadFile(folder / "set.err");
    EXPECT_EQ(ReadFile(settings), "{}");
}

} // namespace
