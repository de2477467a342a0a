/*
 * Blocking socket calls for the load tools, built around newline-ended text. A caller connects,
 * hands the descriptor to a LineReader, then alternates SendAll and NextReply. The reader does not
 * close the descriptor, and bytes it has read ahead live only in its buffer, so one reader should
 * serve a connection throughout.
 */
#include "SocketLine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace BenchSocket {

int Connect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must be strictly smaller, so that the zeroed address keeps a terminating null
    // after the copy.
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
        std::exit(2);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

bool SendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the text, hence the loop.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> LineReader::Next()
{
    for (;;) {
        const auto newline = buffer.find('\n', start);
        if (newline != std::string::npos) {
            std::string line = buffer.substr(start, newline - start);
            start = newline + 1;
            if (start == buffer.size()) {
                buffer.clear();
                start = 0;
            }
            return line;
        }
        // Drops the lines already returned only when more data is needed: "a\nb\nc" yields a, then
        // b, and is then cut to "c" before reading on.
        if (start > 0) {
            buffer.erase(0, start);
            start = 0;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Text left without a newline at the end of the stream is not returned.
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> LineReader::NextReply()
{
    while (auto line = Next()) {
        // Matches the exact bytes, so an event written with a space after the colon would count as
        // a reply.
        if (line->find("\"type\":\"event\"") == std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

} // namespace BenchSocket
