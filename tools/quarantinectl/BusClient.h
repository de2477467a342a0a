#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace QuarantineCtl {

// The host could not be reached, or the connection broke.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host did not answer before the deadline.
class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// One connection to the host's Unix-domain socket: lines out, lines in.
// Not thread-safe; one user at a time.
class BusClient {
public:
    // Connects; throws ConnectionError naming the path and the system's reason.
    explicit BusClient(const std::string& socketPath);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Sends the text and a newline; throws ConnectionError.
    void SendLine(const std::string& line);
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // The next line without its newline; nothing when the host closed the
    // connection or when stopFd (if >= 0) became readable first. Throws
    // TimeoutError when the deadline (if any) passed first, ConnectionError
    // for a read error or a line over 16 MiB.
    std::optional<std::string> ReadLine(int stopFd = -1, Deadline deadline = std::nullopt);

private:
    int fd = -1;
    std::string buffer;
};

} // namespace QuarantineCtl
