#pragma once

// The few socket calls the load tools share: connect to a Unix-domain
// socket, send a line, read the next reply line (events skipped).
#include <optional>
#include <string>

namespace BenchSocket {

// A connected stream socket; exits the process with a message on failure.
int Connect(const std::string& path);
// Sends the whole text; false when the connection broke.
bool SendAll(int fd, const std::string& text);

// Lines from one socket, buffered.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd) {}
    // The next line without its newline; nothing at the end of the stream.
    std::optional<std::string> Next();
    // The next line that is not an event.
    std::optional<std::string> NextReply();

private:
    int fd;
    std::string buffer;
    std::size_t start = 0;
};

} // namespace BenchSocket
