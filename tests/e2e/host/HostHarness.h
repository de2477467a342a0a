#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include <nlohmann/json.hpp>

// Helpers for tests that run the real bus-host: a temporary folder, the host
// as a child process, and a line-based client on its socket.
namespace HostHarness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The folder of the running test program, where bus-host and Corvisk.so lie.
std::string BinaryDirectory();

// A fresh folder under /tmp (short, for socket paths), removed afterwards.
class TempFolder {
public:
    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    TestSupport::TemporaryFolder folder{"bh", "/tmp"};
    std::string path = folder.Name();
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// bus-host as a child process; its standard error goes to a file.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& arguments, const std::string& stderrFile);
    // Kills the host if it still runs.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // True once a connection to the socket succeeds; false when the host
    // exits first or the time runs out.
    bool WaitUntilAccepting(const std::string& socketPath, Clock::duration timeout = 10s);
    // The exit code (128 + n for a signal), or nothing when the host still
    // runs after the timeout.
    std::optional<int> WaitForExit(Clock::duration timeout = 10s);
    void Signal(int signal) const;
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    std::optional<int> status;
};

// A client on the host's socket, reading with deadlines.
class Client {
public:
    // Connects or fails the test (check with Connected()).
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return fd >= 0; }
    int Fd() const { return fd; }
    // Writes the bytes and a newline; false when the host is gone.
    bool SendLine(const std::string& line);
    bool SendBytes(const std::string& bytes);
    // The next whole line, or nothing at the deadline or at the end of the stream.
    std::optional<std::string> ReadLine(Clock::duration timeout = 10s);
    // The next message, skipping nothing; nothing at the deadline.
    std::optional<nlohmann::json> ReadMessage(Clock::duration timeout = 10s);
    // Reads until the reply with that id (events and other replies are skipped).
    std::optional<nlohmann::json> AwaitReply(const std::string& id, Clock::duration timeout = 10s);
    // Reads until the next reply, whatever its id.
    std::optional<nlohmann::json> AwaitAnyReply(Clock::duration timeout = 10s);
    // Sends the command and waits for its reply.
    std::optional<nlohmann::json> Call(const nlohmann::json& command, Clock::duration timeout = 10s);
    // True when the host has closed the connection (end of stream after any
    // data still buffered) before the deadline.
    bool ClosedByHost(Clock::duration timeout = 10s);
    // True when the host has hung up, without reading anything.
    bool HungUp(Clock::duration timeout = 0s) const;

private:
    int fd = -1;
    std::string buffer;
    bool ended = false;
};

// A command object with a name, id and payload.
nlohmann::json Command(const std::string& name, const std::string& id,
                       const nlohmann::json& payload = nlohmann::json::object());

} // namespace HostHarness
