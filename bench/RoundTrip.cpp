// The least a client can do: connect, send a command line, print its reply
// line, and so on for each command given, in turn. The baseline of the
// command-line client's whole run, and the script's way to send a command.
//   bench_roundtrip PATH 'JSON' ['JSON'...]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "SocketLine.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_roundtrip PATH JSON [JSON...]\n");
        return 2;
    }
    const int fd = BenchSocket::Connect(argv[1]);
    BenchSocket::LineReader reader(fd);
    for (int i = 2; i < argc; ++i) {
        if (!BenchSocket::SendAll(fd, std::string(argv[i]) + "\n")) {
            return 1;
        }
        auto reply = reader.NextReply();
        if (!reply) {
            return 1;
        }
        reply->push_back('\n');
        std::fwrite(reply->data(), 1, reply->size(), stdout);
    }
    ::close(fd);
    return 0;
}
