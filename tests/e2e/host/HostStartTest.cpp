/*
 * Starts bus-host in situations where it must give up, and checks the exit code, the single line
 * on standard error and that no socket stays behind. The fixture gives each test a fresh folder
 * and one error file; Run() waits for the host to end, so the file is complete when it is read
 * afterwards. The other tests cover the two cases of a socket path already in use: a live host
 * must keep it, a dead socket file must give way.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace {

using namespace HostHarness;

// Splits at newlines; a closing newline adds no empty line, but blank lines in between count.
// "a\nb\n" gives 2 lines, "a\n\nb" gives 3, and an empty text gives none, so a silent host fails
// the one-line check too.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline, end is npos and the count is still larger than the rest,
        // which substr cuts off at the end of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

class AHostThatCannotStart : public ::testing::Test {
protected:
    // Runs bus-host to its end; gives its exit code.
    int Run(std::vector<std::string> arguments)
    {
        // The destructor kills a host that outlives the 30 s, so a failing case leaves no process
        // behind for the next one.
        HostProcess host(arguments, stderrFile);
        const auto code = host.WaitForExit(30s);
        EXPECT_TRUE(code) << "bus-host did not stop by itself";
        // -1 is no exit code a process can have, so the caller's comparison fails as well.
        return code.value_or(-1);
    }

    // Must stay above stderrFile: members are initialised in this order, and the path is built
    // from the folder.
    TempFolder folder;
    std::string stderrFile = folder / "host.err";
};

TEST_F(AHostThatCannotStart, SaysWhatFailedInOneLineAndExitsNonZero)
{
    struct Case {
        const char* what;
        // Runs just before its own case. All cases share one folder and nothing is removed between
        // them, so each uses file names of its own.
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        // The code tells which stage failed: 3 for the settings, 4 for the plug-in, 5 for the
        // socket.
        int exitCode;
        // Searched for as a part of the line, so wording that follows it, such as a system error
        // text, is left open.
        std::string message;
    };
    const std::string socket = folder / "run/bus.sock";
    const std::string q = folder / "q";
    // The long name has 120 + 5 = 125 bytes even before the folder is added; sun_path has 108, one
    // of them for the closing zero. The open folder needs chmod after mkdir, because the umask
    // takes bits from mkdir's mode: with 022, 0777 becomes 0755 and the case would test nothing.
    const std::vector<Case> cases = {
        {"a missing plug-in file",
         [] {},
         {"--plugin", folder / "none.so", "--socket", socket, "--quarantine", q},
         4,
         "bus-host: cannot load plug-in '" + (folder / "none.so") + "': "},
        {"a file that is not a plug-in",
         [&] { WriteFile(folder / "text.so", "not a library\n"); },
         {"--plugin", folder / "text.so", "--socket", socket, "--quarantine", q},
         4,
         "bus-host: cannot load plug-in '" + (folder / "text.so") + "': "},
        {"a library without the factory",
         [] {},
         {"--plugin", BinaryDirectory() + "/libOstrel.so", "--socket", socket, "--quarantine", q},
         4,
         "has no GetMBPlugin: "},
        {"a socket path under a file",
         [&] { WriteFile(folder / "plain", ""); },
         {"--socket", folder / "plain/bus.sock", "--quarantine", q},
         5,
         "bus-host: cannot listen on '" + (folder / "plain/bus.sock") + "': "},
        {"a socket path that is too long",
         [] {},
         {"--socket", folder / (std::string(120, 's') + ".sock"), "--quarantine", q},
         5,
         "longer than 107 bytes"},
        {"a socket folder others can write",
         [&] {
             ::mkdir((folder / "open").c_str(), 0777);
             ::chmod((folder / "open").c_str(), 0777);
         },
         {"--socket", folder / "open/bus.sock", "--quarantine", q},
         5,
         "can be written by other users"},
        {"a file in the socket's place",
         [&] { WriteFile(folder / "taken.sock", "x"); },
         {"--socket", folder / "taken.sock", "--quarantine", q},
         5,
         "not a socket"},
        {"a missing settings file",
         [] {},
         {"--settings", folder / "none.json", "--socket", socket},
         3,
         "bus-host: settings file '" + (folder / "none.json") + "': "},
        // A misspelt key would otherwise leave its default in force unseen.
        {"a misspelt settings key",
         [&] { WriteFile(folder / "typo.json", R"({"logLevl": 0})"); },
         {"--settings", folder / "typo.json", "--socket", socket, "--quarantine", q},
         3,
         "bus-host: settings file " + (folder / "typo.json") + ": unknown key \"logLevl\""},
        {"a misspelt member of the retention policy",
         [&] { WriteFile(folder / "nested.json", R"({"retention": {"maxAgeDay": 30}})"); },
         {"--settings", folder / "nested.json", "--socket", socket, "--quarantine", q},
         3,
         "unknown key \"retention.maxAgeDay\""},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(Run(c.arguments), c.exitCode) << c.what;
        const auto lines = Lines(ReadFile(stderrFile));
        // An ASSERT, because lines[0] is read next; it also ends the loop, so later cases do not
        // run after such a failure.
        ASSERT_EQ(lines.size(), 1u) << c.what << ":\n" << ReadFile(stderrFile);
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_FALSE(Exists(socket)) << c.what << ": the socket was left behind";
    }
}

TEST_F(AHostThatCannotStart, LeavesARunningHostAndItsSocketAlone)
{
    const std::string socket = folder / "run/bus.sock";
    // The first host logs to a file of its own, which leaves stderrFile to the second one's
    // message.
    HostProcess first({"--socket", socket, "--quarantine", folder / "q"}, folder / "first.err");
    ASSERT_TRUE(first.WaitUntilAccepting(socket)) << ReadFile(folder / "first.err");

    EXPECT_EQ(Run({"--socket", socket, "--quarantine", folder / "q"}), 5);
    EXPECT_NE(ReadFile(stderrFile).find("another process listens on it"), std::string::npos) << ReadFile(stderrFile);

    // A new connection goes through the path, so this shows that the socket file still leads to
    // the first host, not merely that its process lives.
    Client client(socket);
    const auto reply = client.Call(Command("quarantine.getfilecount", "first"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("success"), true);
}

TEST(AStartingHost, ReplacesASocketFileThatNobodyListensOn)
{
    TempFolder folder;
    const std::string socket = folder / "bus.sock";
    {
        // A socket file left behind, as after a crash.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address supplies the closing zero; the path must stay shorter than sun_path.
        std::memcpy(address.sun_path, socket.data(), socket.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the file, and closing the descriptor does not remove it. As nobody ever
        // listened, connections are refused until the new host has put its own socket there.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    HostProcess host({"--socket", socket, "--quarantine", folder / "q"}, folder / "host.err");
    ASSERT_TRUE(host.WaitUntilAccepting(socket)) << ReadFile(folder / "host.err");
    Client client(socket);
    EXPECT_TRUE(client.Call(Command("quarantine.getfilecount", "s")));
}

} // namespace
