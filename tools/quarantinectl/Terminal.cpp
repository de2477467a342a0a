/*
 * Talks to the user through /dev/tty rather than the standard streams, so prompts work while those
 * are redirected, and turns stop signals into a descriptor that callers can wait on. Both prompts
 * hold a Tty while they run, whose destructor restores echo and closes the descriptor. The
 * password prompt swaps in its own SIGINT handler and then puts back the earlier one, so a handler
 * set by StopSignal::Install survives it.
 */
#include "Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace QuarantineCtl {
namespace {

volatile std::sig_atomic_t interrupted = 0;
int stopPipe[2] = {-1, -1};

void NoteInterrupt(int)
{
    interrupted = 1;
}

void WriteStop(int)
{
    // write() may change errno while the interrupted code is about to read its own, so the handler
    // puts it back.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

// Owns the /dev/tty descriptor and puts its echo back.
class Tty {
public:
    Tty() : fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Tty()
    {
        // Only after EchoOff succeeded does saved hold settings to restore; this must come before
        // the close.
        if (echoOff) {
            ::tcsetattr(fd, TCSAFLUSH, &saved);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    bool Open() const { return fd >= 0; }
    void Write(const std::string& text) const { [[maybe_unused]] auto n = ::write(fd, text.data(), text.size()); }
    bool EchoOff()
    {
        if (::tcgetattr(fd, &saved) != 0) {
            return false;
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, ECHONL still echoes the newline, so the cursor leaves the prompt line on
        // Enter.
        quiet.c_lflag |= ECHONL;
        echoOff = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        return echoOff;
    }
    int Fd() const { return fd; }

private:
    int fd;
    termios saved{};
    bool echoOff = false;
};

} // namespace

bool StdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> PromptPassword(const std::string& prompt)
{
    std::string line;
    {
        Tty tty;
        if (!tty.Open() || !tty.EchoOff()) {
            return std::nullopt;
        }
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = NoteInterrupt; // no SA_RESTART: read() returns EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous);
        tty.Write(prompt);
        bool ended = false;
        for (;;) {
            char c = 0;
            const ssize_t count = ::read(tty.Fd(), &c, 1);
            // A signal other than SIGINT just repeats the read; after SIGINT the failed read falls
            // through and ends the loop.
            if (count < 0 && errno == EINTR && interrupted == 0) {
                continue;
            }
            if (count <= 0) {
                ended = true;
                break;
            }
            if (c == '\n' || c == '\r') {
                break;
            }
            line += c;
        }
        ::sigaction(SIGINT, &previous, nullptr);
        if (interrupted != 0) {
            tty.Write("\n");
        } else if (ended) {
            return std::nullopt;
        }
    }
    // Checked only after the block above has destroyed tty, because _exit runs no destructors and
    // the terminal would stay without echo.
    if (interrupted != 0) {
        ::_exit(130);
    }
    return line;
}

bool Confirm(const std::string& question)
{
    Tty tty;
    if (!tty.Open()) {
        return false;
    }
    tty.Write(question);
    std::string answer;
    for (;;) {
        char c = 0;
        const ssize_t count = ::read(tty.Fd(), &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || c == '\n' || c == '\r') {
            break;
        }
        answer += c;
    }
    // Anything else is a no, including an empty line and mixed forms such as "yEs".
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

std::string ReadPasswordFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the password file " + path + ": " + std::strerror(errno));
    }
    std::string line;
    std::getline(file, line);
    if (file.bad()) {
        throw std::runtime_error("cannot read the password file " + path);
    }
    // getline took the "\n", so a line "abc\r\n" gives "abc". An empty file gives an empty string,
    // not an error.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

int StopSignal::Install()
{
    // Later calls return the same read end. The pipe must exist before the handlers that write to
    // it, and O_NONBLOCK keeps a handler from hanging on a full pipe.
    if (stopPipe[0] < 0) {
        if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
        }
        struct sigaction action {};
        action.sa_handler = WriteStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    return stopPipe[0];
}

} // namespace QuarantineCtl
