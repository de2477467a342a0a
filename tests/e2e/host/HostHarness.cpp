/*
 * Runs the bus-host program as a child process and talks to it over a Unix stream socket, one JSON
 * message per line. A test constructs a HostProcess, waits until a connect succeeds and then opens
 * Clients. Incoming data passes through ReadLine, which keeps whatever follows the first newline
 * in a buffer for the next call; the message and reply readers are layers on top of it. The
 * child's exit status is collected once and kept, and the destructor relies on it to know whether
 * there is still a process to kill.
 */
#include "HostHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace HostHarness {
namespace fs = std::filesystem;

namespace {

// Clamped at zero because poll takes a negative timeout as "wait for ever". Less than a
// millisecond left also gives 0, which makes poll look once without waiting.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a final zero byte: with the 108 bytes of Linux, 107 characters
    // are the most. The address starts zeroed, so the copy below needs no terminator of its own.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string BinaryDirectory()
{
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

HostProcess::HostProcess(const std::vector<std::string>& arguments, const std::string& stderrFile)
{
    const std::string program = BinaryDirectory() + "/bus-host";
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of "all", which must not change or go away before the
    // exec. Building them before the fork leaves the child with nothing but system calls to make.
    std::vector<char*> argv;
    for (auto& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Close-on-exec applies to this descriptor only; the copy that dup2 puts on 2 stays open in
    // the host. If the open fails, the host keeps the test's own standard error.
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
        // A session of its own: no controlling terminal, and no Ctrl-C from
        // the developer's terminal reaches it.
        ::setsid();
        // A test killed on its timeout takes its host with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (err >= 0) {
            ::dup2(err, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (err >= 0) {
        ::close(err);
    }
}

HostProcess::~HostProcess()
{
    // An empty status means the child was never reaped, so its pid still belongs to it; after
    // reaping, the number could name another process. The test for pid > 0 matters too: after a
    // failed fork pid is -1, and kill(-1) signals every process it may.
    if (pid > 0 && !status) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
    }
}

bool HostProcess::WaitUntilAccepting(const std::string& socketPath, Clock::duration timeout)
{
    // Polling a connect is the only way to see the socket come up.
    bool accepting = false;
    // Each probe is a real connection that the host sees come and go. A host that exits ends the
    // wait early, with "accepting" still false.
    TestSupport::Eventually(
        [&] {
            if (const int fd = ConnectTo(socketPath); fd >= 0) {
                ::close(fd);
                accepting = true;
            }
            return accepting || WaitForExit(0s).has_value();
        },
        timeout);
    return accepting;
}

std::optional<int> HostProcess::WaitForExit(Clock::duration timeout)
{
    TestSupport::Eventually(
        [&] {
            int raw = 0;
            if (!status && ::waitpid(pid, &raw, WNOHANG) == pid) {
                // waitpid hands out a child's status only once, so it is stored for later calls.
                // An exit gives its own code, such as 127 when the exec failed; death by SIGKILL
                // gives 128 + 9 = 137.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            return status.has_value();
        },
        timeout, 5ms);
    return status;
}

void HostProcess::Signal(int signal) const
{
    ::kill(pid, signal);
}

Client::Client(const std::string& socketPath) : fd(ConnectTo(socketPath)) {}

Client::~Client()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool Client::SendBytes(const std::string& bytes)
{
    // A stream socket may take only part of the bytes, so the loop goes on from where the last
    // send stopped. MSG_NOSIGNAL turns a vanished host into a false result instead of a SIGPIPE
    // that would end the test program.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool Client::SendLine(const std::string& line)
{
    return SendBytes(line + "\n");
}

std::optional<std::string> Client::ReadLine(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, even when the deadline has passed or the stream has ended. A
        // last piece without a newline is never returned.
        if (const auto newline = buffer.find('\n'); newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        if (ended) {
            return std::nullopt;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // On a timeout the partial line stays in the buffer and "ended" stays false, so a later
        // call can complete the line.
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) {
            ended = true;
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

std::optional<nlohmann::json> Client::ReadMessage(Clock::duration timeout)
{
    const auto line = ReadLine(timeout);
    if (!line) {
        return std::nullopt;
    }
    // Throws when the line is not valid JSON.
    return nlohmann::json::parse(*line);
}

std::optional<nlohmann::json> Client::AwaitReply(const std::string& id, Clock::duration timeout)
{
    // One deadline covers all the messages read, so a steady flow of events cannot stretch the
    // wait. Messages skipped here are gone for later calls.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto message = ReadMessage(deadline - Clock::now());
        if (!message) {
            return std::nullopt;
        }
        if (message->value("type", "") == "reply" && message->value("id", "") == id) {
            return message;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> Client::AwaitAnyReply(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto message = ReadMessage(deadline - Clock::now());
        if (!message) {
            return std::nullopt;
        }
        if (message->value("type", "") == "reply") {
            return message;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> Client::Call(const nlohmann::json& command, Clock::duration timeout)
{
    if (!SendLine(command.dump())) {
        return std::nullopt;
    }
    return AwaitReply(command.value("id", ""), timeout);
}

bool Client::ClosedByHost(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Reads and drops lines until none comes; "ended" then tells the end of the stream from a mere
    // timeout.
    while (ReadLine(deadline - Clock::now())) {
    }
    return ended;
}

bool Client::HungUp(Clock::duration timeout) const
{
    // POLLRDHUP shows the hang-up even while unread data is waiting, which recv would have to
    // drain first. The timeout is rounded up so that a fraction of a millisecond does not become
    // 0.
    pollfd wait{fd, POLLRDHUP, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
    return ready > 0 && (wait.revents & (POLLHUP | POLLRDHUP)) != 0;
}

nlohmann::json Command(const std::string& name, const std::string& id, const nlohmann::json& payload)
{
    return {{"type", "command"}, {"name", name}, {"id", id}, {"payload", payload}};
}

} // namespace HostHarness
