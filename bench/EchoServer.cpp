// The floor of the load tool: a Unix-domain socket server that sends every
// line it reads straight back, one thread per connection. Runs until killed.
//   bench_echo PATH
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "SocketLine.h"

namespace {

void Serve(int fd)
{
    BenchSocket::LineReader reader(fd);
    while (auto line = reader.Next()) {
        line->push_back('\n');
        if (!BenchSocket::SendAll(fd, *line)) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_echo PATH\n");
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = argv[1];
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "bench_echo: socket path too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("bench_echo");
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::thread(Serve, fd).detach();
        }
    }
}
