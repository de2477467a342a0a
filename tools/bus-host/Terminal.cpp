/*
 * Talks to the controlling terminal to ask for a secret without showing it. ReadSecret switches
 * echo and line editing off through RawMode, prompts, and handles each byte itself. RawMode's
 * destructor restores the saved settings on return and on an exception alike.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace BusHost {
namespace {

// Puts the terminal into raw input without echo for its lifetime.
class RawMode {
public:
    explicit RawMode(int fd) : fd(fd)
    {
        if (::tcgetattr(fd, &saved) != 0) {
            throw TerminalError(std::string("cannot read the terminal's mode: ") + std::strerror(errno));
        }
        termios raw = saved;
        // With ICANON and ISIG off, editing keys and Ctrl-C arrive as plain bytes for ReadSecret
        // to handle. With ICRNL off, Enter arrives as '\r'.
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
        // A read waits, without a time limit, for at least one byte.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSAFLUSH also drops input typed before the change and not yet read.
        if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
            throw TerminalError(std::string("cannot switch off the terminal's echo: ") + std::strerror(errno));
        }
    }
    ~RawMode() { ::tcsetattr(fd, TCSAFLUSH, &saved); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    int fd;
    termios saved{};
};

} // namespace

// /dev/tty reaches the terminal even when standard input or output is redirected.
Terminal::Terminal() : fd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY))
{
    if (!fd.Valid() || ::isatty(fd.Get()) == 0) {
        throw TerminalError(std::string("--set-password asks at a terminal, and there is none: ") +
                            std::strerror(errno));
    }
}

void Terminal::Write(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so done tracks where to go on.
        const ssize_t count = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw TerminalError(std::string("cannot write to the terminal: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(count);
    }
}

std::string Terminal::ReadSecret(const std::string& prompt)
{
    std::string secret;
    // No reallocation, so no stray copy is left unwiped.
    secret.reserve(4096);
    {
        RawMode raw(fd.Get());
        // The prompt comes once echo is off, so nothing typed after it shows.
        Write(prompt);
        for (;;) {
            char byte = 0;
            const ssize_t count = ::read(fd.Get(), &byte, 1);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // Stops on end of input, a read error, Ctrl-C (3) or Ctrl-D (4).
            if (count <= 0 || byte == 3 || byte == 4) {
                Wipe(secret);
                Write("\n");
                throw TerminalError("cancelled");
            }
            if (byte == '\r' || byte == '\n') {
                break;
            }
            if (byte == 127 || byte == 8) {
                // Backspace removes one whole UTF-8 character.
                while (!secret.empty() && (static_cast<unsigned char>(secret.back()) & 0xC0) == 0x80) {
                    secret.pop_back();
                }
                // The loop above took the continuation bytes; this takes the lead byte. For "é"
                // (C3 A9) the loop drops A9 and this line C3.
                if (!secret.empty()) {
                    secret.pop_back();
                }
                continue;
            }
            // Ctrl-U discards everything typed so far and lets the user start over.
            if (byte == 21) {
                Wipe(secret);
                continue;
            }
            // Keeps the string within its reserved space. With a capacity of 4096, 4095 bytes fit
            // and further ones are dropped without notice.
            if (secret.size() + 1 < secret.capacity()) {
                secret.push_back(byte);
            }
        }
    }
    Write("\n");
    return secret;
}

// Overwrites before clearing, because clear sets the size to 0 and leaves the bytes in place. The
// compiler may not optimise explicit_bzero away.
void Wipe(std::string& text)
{
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace BusHost
