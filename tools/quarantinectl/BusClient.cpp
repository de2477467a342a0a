/*
 * Exchanges newline-terminated text with the host over a blocking Unix-domain stream socket. The
 * constructor connects, SendLine writes a whole line, and ReadLine waits with poll and collects
 * bytes until a line is complete. Bytes past that line stay in the buffer for the next call, so
 * all reading must go through ReadLine.
 */
#include "BusClient.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace QuarantineCtl {
namespace {

constexpr std::size_t maxLine = 16u << 20;

std::string Reason(int error)
{
    return std::strerror(error);
}

} // namespace

BusClient::BusClient(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because a terminating zero must fit. The zeroed
    // address supplies that zero after the copy.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        throw ConnectionError("cannot reach the host: the socket path '" + socketPath + "' is empty or too long");
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw ConnectionError("cannot make a socket: " + Reason(errno));
    }
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Saved before close can change it. The socket is closed here because the destructor does
        // not run for a constructor that throws.
        const int error = errno;
        ::close(fd);
        fd = -1;
        throw ConnectionError("cannot reach the host at " + socketPath + ": " + Reason(error));
    }
}

BusClient::~BusClient()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

void BusClient::SendLine(const std::string& line)
{
    std::string out = line + '\n';
    std::size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE. send may take
        // only part of the data, hence the loop.
        const ssize_t count = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw ConnectionError("lost the connection to the host: " + Reason(errno));
        }
        sent += static_cast<std::size_t>(count);
    }
}

std::optional<std::string> BusClient::ReadLine(int stopFd, Deadline deadline)
{
    for (;;) {
        // Looked at before the deadline and stopFd, so a line that has already arrived is returned
        // even if time is up. With "a\nb" buffered, this gives "a" and keeps "b".
        if (const auto newline = buffer.find('\n'); newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        // Reached only without a complete line, so it bounds the unfinished one; the buffer can
        // pass the limit by one chunk at most.
        if (buffer.size() > maxLine) {
            throw ConnectionError("the host sent a line over 16 MiB");
        }
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        int wait = -1;
        if (deadline) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a series of polls
            // with no wait.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw TimeoutError("the host did not answer in time");
            }
            // Capped to fit poll's int; if a capped wait runs out, the loop computes the rest
            // again. Without a deadline, -1 waits for as long as it takes.
            wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        }
        const int ready = ::poll(fds.data(), stopFd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw ConnectionError("cannot wait for the host: " + Reason(errno));
        }
        if (ready == 0) {
            continue; // the deadline passed; the check above says so
        }
        // Checked before the host's data, so a stop request wins when both are ready.
        if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            return std::nullopt;
        }
        std::array<char, 65536> chunk; // recv fills it; clearing it would cost more than the read
        const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw ConnectionError("lost the connection to the host: " + Reason(errno));
        }
        // The host closed the connection; an unfinished line in the buffer is not returned.
        if (count == 0) {
            return std::nullopt;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(count));
    }
}

} // namespace QuarantineCtl
