/*
 * Plays the server end of a Unix socket from a thread of its own, answering newline-ended JSON
 * commands through the handler. The constructor has the socket listening before the thread starts,
 * so a program run afterwards can connect at once. Serve accepts a client and Talk stays with it
 * until the stream ends or fails. Both also poll the stop pipe, through which the destructor ends
 * the thread before it closes the descriptors.
 */
#include "FakeHost.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

FakeHost::FakeHost(const std::string& socketPath, Handler handler) : handler(std::move(handler))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 8) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath);
    }
    thread = std::thread([this] { Serve(); });
}

FakeHost::~FakeHost()
{
    // Nobody reads this byte, so the pipe stays readable: Talk returns on it, and the next poll in
    // Serve sees it too and ends the thread.
    [[maybe_unused]] const auto written = ::write(stop[1], "x", 1);
    thread.join();
    ::close(listener);
    ::close(stop[0]);
    ::close(stop[1]);
}

// One client at a time: the tests run one quarantinectl after the other.
void FakeHost::Serve()
{
    for (;;) {
        std::array<pollfd, 2> fds{{{listener, POLLIN, 0}, {stop[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            Talk(client);
            ::close(client);
        }
    }
}

void FakeHost::Talk(int client)
{
    std::string buffer;
    for (;;) {
        std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {stop[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        std::array<char, 65536> chunk{};
        const ssize_t count = ::recv(client, chunk.data(), chunk.size(), 0);
        if (count <= 0) {
            return;
        }
        // One recv may bring part of a line or several lines; what follows the last newline stays
        // in the buffer for the next round.
        buffer.append(chunk.data(), static_cast<std::size_t>(count));
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const Json command = Json::parse(buffer.substr(0, newline));
            buffer.erase(0, newline + 1);
            // Runs on this host's thread, not on the one that made the host.
            const auto answer = handler(command);
            if (!answer) {
                continue;
            }
            // The command's own id goes back in the reply, so that the sender can tell which
            // command it answers.
            const Json reply = {{"type", "reply"},
                                {"name", command["name"]},
                                {"id", command["id"]},
                                {"success", answer->first},
                                {"payload", answer->second}};
            const std::string line = reply.dump() + "\n";
            if (::send(client, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
                return;
            }
        }
    }
}

} // namespace TestSupport
