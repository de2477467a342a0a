/*
 * Starts the real host and checks how it treats its clients: plain answers, broken input, clients
 * that die or stop reading, peers of another user, protected commands, shutdown and the messages
 * at start. The tests talk to it through Client and compare replies, file modes and the host's
 * log. Several end by checking that the host still serves, since surviving is the point of them.
 * Where a test forks, the child ends by _exit or a signal, so it never runs the destructors of the
 * fixture, one of which would kill the host.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "HostHarness.h"
#include "Ostrel/Text.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/UiPasswordProtection.h"
#include "RunningHost.h"

namespace {

using namespace HostHarness;
using Nimbex::Utilities::MessageBusConnectorBasePlugin;
using nlohmann::json;

constexpr const char* Password = "c0rrect-h0rse";
// Unlike any ordinary log text, so that a search of the log can show whether a password was
// written there.
constexpr const char* WrongPassword = "wr0ng-guess";

// The connector's texts are wide strings, while the replies carry UTF-8.
std::string Utf8(const wchar_t* text)
{
    return Nimbex::Utilities::Text::ToUtf8(text);
}

TEST_F(ARunningHost, AnswersTheFileCountOnAPrivateSocket)
{
    Client client(socket);
    const auto reply = client.Call(Command("quarantine.getfilecount", "n1"));

    ASSERT_TRUE(reply) << Log();
    // Compares the whole object, so an extra member fails as well. The count is the string "0",
    // not a number.
    EXPECT_EQ(*reply, (json{{"type", "reply"},
                            {"name", "quarantine.getfilecount"},
                            {"id", "n1"},
                            {"success", true},
                            {"payload", {{"filecount", "0"}}}}));
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may connect,
    // and below, the owner alone may enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ARunningHost, AnswersEveryKindOfGarbageWithAnErrorAndGoesOn)
{
    struct Case {
        const char* what;
        std::string line;
        // An empty part is found in any text, so such a case only asks for a reason that is not
        // empty.
        std::string reasonPart;
    };
    // The long line has 1048577 bytes, one more than allowed. In the UTF-8 case, c3 opens a
    // two-byte character and 28 cannot continue it.
    const std::vector<Case> cases = {
        {"a line over 1 MiB", std::string((1 << 20) + 1, 'x'), "longer than 1048576 bytes"},
        {"invalid JSON", R"({"type":"command","name":)", "not valid JSON"},
        {"invalid UTF-8", "{\"type\":\"command\",\"name\":\"quarantine.getfilecount\xc3\x28\"}", "UTF-8"},
        {"JSON nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 64"},
        {"an unknown command", Command("quarantine.frobnicate", "g").dump(), "Unknown command: quarantine.frobnicate"},
        {"a page end that is no number", Command("quarantine.getfiles", "g", {{"start", "1"}, {"end", "many"}}).dump(),
         ""},
    };
    Client client(socket);
    for (const auto& c : cases) {
        ASSERT_TRUE(client.SendLine(c.line)) << c.what;
        // Takes any reply, because some of these lines hold no id that the host could send back.
        const auto reply = client.AwaitAnyReply();
        ASSERT_TRUE(reply) << c.what << "\n" << Log();
        EXPECT_EQ(reply->at("success"), false) << c.what;
        const std::string reason = reply->at("payload").at("errormsg");
        EXPECT_FALSE(reason.empty()) << c.what;
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.what << ": " << reason;
        // The same connection goes on, and so does the host.
        const auto next = client.Call(Command("quarantine.getfilecount", "after"));
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->at("success"), true) << c.what;
        ExpectServing(c.what);
    }
}

TEST_F(ARunningHost, OutlivesAClientKilledInTheMiddleOfItsCommands)
{
    // Through this pipe the child reports that its burst is written, so the kill comes with the
    // commands sent and their replies unread.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string burst = [] {
        std::string lines;
        for (int i = 0; i < 200; ++i) {
            lines += Command("quarantine.getfiles", "k" + std::to_string(i), {{"start", "1"}, {"end", "500"}}).dump();
            lines += "\n";
        }
        return lines;
    }();
    const pid_t child = ::fork();
    if (child == 0) {
        Client doomed(socket);
        doomed.SendBytes(burst);
        const char done = 1;
        [[maybe_unused]] auto ignored = ::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    // The parent has closed its own writing end, so a child that dies early makes this read return
    // 0 and the test fail, instead of waiting for ever.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    // Once the child is reaped its socket is closed too, so the check below meets a host that has
    // lost the client.
    int status = 0;
    ::waitpid(child, &status, 0);

    ExpectServing("after a client was killed");
    // Tests whether there is an exit code at all, so a host that ended with code 0 fails here too.
    EXPECT_FALSE(host->WaitForExit(0s));
}

TEST_F(ARunningHost, DropsAClientThatDoesNotReadWhileServingTheOthers)
{
    Client sluggard(socket);
    ASSERT_TRUE(sluggard.Connected());
    Client busy(socket);
    // Each delete sends the list event to every client; the sluggard reads none.
    int sent = 0;
    // HungUp looks without reading; a read would make room in the sluggard's socket and put off
    // the moment it is dropped. The limit of 20000 commands ends the loop if that moment never
    // comes.
    while (!sluggard.HungUp() && sent < 20000) {
        for (int i = 0; i < 100; ++i, ++sent) {
            ASSERT_TRUE(busy.SendLine(
                Command("quarantine.delete", "d" + std::to_string(sent), {{"items", json::array()}}).dump()));
        }
        // Waiting for the last id of the batch (d99 after the first hundred) makes the busy client
        // read its own events and replies, so that it does not fall behind as well.
        ASSERT_TRUE(busy.AwaitReply("d" + std::to_string(sent - 1))) << Log();
    }
    EXPECT_TRUE(sluggard.HungUp(10s)) << "after " << sent << " commands";
    EXPECT_NE(Log().find("does not read"), std::string::npos);
    const auto reply = busy.Call(Command("quarantine.getfilecount", "still"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("success"), true);
}

TEST_F(ARunningHost, EndsCleanlyOnSigtermAndRemovesItsSocket)
{
    Client client(socket);
    // An answered call proves that the host has accepted this client, so the close seen later is
    // the host's doing.
    ASSERT_TRUE(client.Call(Command("quarantine.getfilecount", "t1")));

    host->Signal(SIGTERM);

    // Only a regular exit with code 0 passes: a timeout gives no value, and death by the signal
    // itself would give 128 + 15 = 143.
    EXPECT_EQ(host->WaitForExit(), 0) << Log();
    EXPECT_FALSE(Exists(socket));
    EXPECT_TRUE(client.ClosedByHost());
    EXPECT_NE(Log().find("bus-host stopped"), std::string::npos);
}

class AProtectedHost : public ARunningHost {
protected:
    void SetUp() override
    {
        // The settings carry only a hash made by the product's own class; the clear password
        // travels in the commands.
        const auto hash =
            Nimbex::Utilities::UiPasswordProtection().GetHashFromPassword(Nimbex::Utilities::Text::FromUtf8(Password));
        Start(ProtectedSettings(Nimbex::Utilities::Text::ToUtf8(hash)));
        client = std::make_unique<Client>(socket);
    }

    // The empty list makes this a protected command that deletes nothing. A null password leaves
    // the member out altogether, which is a different case from a wrong one.
    json Delete(const std::string& id, const char* password)
    {
        json command = Command("quarantine.delete", id, {{"items", json::array()}});
        if (password != nullptr) {
            command["password"] = password;
        }
        const auto reply = client->Call(command, 30s);
        return reply ? *reply : json::object();
    }

    std::unique_ptr<Client> client;
};

TEST_F(AProtectedHost, RunsAProtectedCommandOnlyWithTheRightPasswordAndSlowsDownGuesses)
{
    const json missing = Delete("p1", nullptr);
    // The defaults here are the opposite of what is expected, so the empty object that stands for
    // no reply fails the checks.
    EXPECT_EQ(missing.value("success", true), false);
    EXPECT_EQ(missing.value("payload", json::object()).value("errormsg", ""),
              Utf8(MessageBusConnectorBasePlugin::PasswordRequiredText));

    const json wrong = Delete("p2", WrongPassword);
    EXPECT_EQ(wrong.value("success", true), false);
    EXPECT_EQ(wrong.value("payload", json::object()).value("errormsg", ""),
              Utf8(MessageBusConnectorBasePlugin::PasswordWrongText));

    // The delay for a first wrong password is 500 ms. The check asks for 450 because part of it
    // may have passed before this clock starts.
    const auto afterWrong = Clock::now();
    const json right = Delete("p3", Password);
    EXPECT_EQ(right.value("success", false), true) << right.dump();
    // A wrong password holds the client's next command back.
    EXPECT_GE(Clock::now() - afterWrong, 450ms);

    // Read after all three commands, so it covers the missing, the wrong and the right password.
    const std::string log = Log();
    EXPECT_NE(log.find("wrong password from client"), std::string::npos);
    EXPECT_EQ(log.find(Password), std::string::npos);
    EXPECT_EQ(log.find(WrongPassword), std::string::npos);
}

// Runs in a child that has dropped to another user: 0 when the host closed
// the connection without an answer, 1 when it answered, 2 when the socket
// could not even be reached, 3 for anything else, 4 when the system does not
// let the child become that user.
int ConnectAsNobody(const std::string& socketPath)
{
    // The change of user cannot be taken back, so it happens in a child and the test keeps its
    // rights.
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        // The groups go first and the user last: once the user id has changed, the process may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(4);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(errno == EACCES ? 2 : 3);
        }
        const std::string line = R"({"type":"command","name":"quarantine.getfilecount","id":"x"})"
                                 "\n";
        // The result does not matter, since the host may already have closed the connection; the
        // read below decides.
        [[maybe_unused]] auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        pollfd wait{fd, POLLIN, 0};
        // Both an answer and a close make the socket readable. Ten seconds without either count as
        // "anything else".
        if (::poll(&wait, 1, 10000) != 1) {
            ::_exit(3);
        }
        char byte = 0;
        // One byte is enough to prove an answer. An end of stream and a reset both count as closed
        // without one.
        const ssize_t count = ::recv(fd, &byte, 1, 0);
        ::_exit(count > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(ARunningHost, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // The private folder keeps others out already.
    const int outside = ConnectAsNobody(socket);
    if (outside == 4) {
        GTEST_SKIP() << "this system does not let a child become uid 65534";
    }
    EXPECT_EQ(outside, 2);

    // Behind it, the host checks the peer's credentials itself.
    ASSERT_EQ(::chmod((folder.Path()).c_str(), 0755), 0);
    // To connect, a user needs search permission on the folders above the socket and write
    // permission on the socket itself. With these opened, only the host's own check is left to
    // refuse the peer.
    ASSERT_EQ(::chmod((folder / "run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(ConnectAsNobody(socket), 0);
    EXPECT_NE(Log().find("refused a client of uid 65534"), std::string::npos) << Log();
    ExpectServing("after refusing another user");
}

TEST_F(ARunningHost, NamesItsRescanDatabasesAtStartOrWhatToInstall)
{
    ASSERT_TRUE(AwaitLog("rescan database ")) << Log();
    EXPECT_NE(Log().find("corvisk-test.ndb: 1 signature (the product's test signatures)"), std::string::npos) << Log();
    // The machine decides which half runs. With a database installed in that folder, the advice to
    // install one must be absent and the test ends here; without one, the advice must appear, and
    // a start limited to the test signatures is tried as well.
    if (Log().find("rescan database /var/lib/clamav/") != std::string::npos) {
        EXPECT_EQ(Log().find("no virus database"), std::string::npos) << Log();
        return;
    }
    EXPECT_TRUE(AwaitLog("no virus database is installed in /var/lib/clamav: rescans mark nothing clean; install "
                         "the package clamav-freshclam"))
        << Log();
    Start(json{{"logLevel", 2}, {"scan", {{"testSignatureOnly", true}}}});
    EXPECT_TRUE(AwaitLog("rescans use the product's test signatures alone")) << Log();
}

} // namespace
