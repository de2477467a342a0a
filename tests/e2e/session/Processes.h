#pragma once

// Real processes and temporary folders for the end-to-end tests.

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace E2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The programs under test, where the test's build names them.
#ifdef CORVISK_QUARANTINECTL
inline const std::string ctl = CORVISK_QUARANTINECTL;
#endif
#ifdef CORVISK_BUS_HOST
inline const std::string busHost = CORVISK_BUS_HOST;
#endif

struct Outcome {
    int exitCode = -1; // -1: killed by a signal or not ended
    std::string out;
    std::string err;
};

// Who a child runs as; nothing: as the test itself.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

constexpr RunAs nobody{65534, 65534};

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
    const std::filesystem::path& Path() const { return path; }

private:
    TestSupport::TemporaryFolder folder{"corvisk-e2e"};
    std::filesystem::path path = folder.Name();
};

inline void WriteFile(const std::filesystem::path& file, const std::string& content, mode_t mode = 0644)
{
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    ::chmod(file.c_str(), mode);
}

inline std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Awaits the end of the child until the deadline, then kills it; gives its
// exit code, -1 when a signal ended it. A child that closed its output or
// its terminal may still be on its way out.
inline int Reap(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    while (waited == 0 && Clock::now() < deadline) {
        ::usleep(1000); // polling interval of a deadline wait, not a delay
        waited = ::waitpid(pid, &status, WNOHANG);
    }
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A started child with its standard output and error on pipes.
class Child {
public:
    Child(const std::vector<std::string>& arguments, std::optional<RunAs> as = std::nullopt,
          const std::filesystem::path& workingDirectory = {})
    {
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make pipes");
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const std::string folder = workingDirectory.string();
        pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("cannot fork");
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::setpgid(0, 0);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
                ::_exit(126);
            }
            if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                       ::setresuid(as->uid, as->uid, as->uid) != 0)) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
    }
    ~Child()
    {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            Wait(10s);
        }
        ::close(outFd);
        ::close(errFd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    const std::string& Out() const { return out; }
    const std::string& Err() const { return err; }

    // Reads output until the condition holds or the deadline passes; true when it holds.
    bool ReadUntil(const std::function<bool(const Child&)>& condition, Clock::duration timeout = 10s)
    {
        const auto deadline = Clock::now() + timeout;
        while (!condition(*this)) {
            if (Clock::now() >= deadline || !Pump(deadline)) {
                return condition(*this);
            }
        }
        return true;
    }

    void Signal(int signal) const { ::kill(pid, signal); }

    // Reads everything until the child ends or the deadline passes (then it
    // is killed); gives the exit code, -1 when it died by a signal.
    int Wait(Clock::duration timeout = 30s)
    {
        const auto deadline = Clock::now() + timeout;
        while (Pump(deadline)) {
        }
        if (!ended) {
            ended = true;
            exitCode = Reap(pid, deadline);
        }
        return exitCode;
    }

private:
    // One poll round; false once both pipes are closed or the deadline passed.
    bool Pump(Clock::time_point deadline)
    {
        if (outClosed && errClosed) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        std::array<pollfd, 2> fds{{{outClosed ? -1 : outFd, POLLIN, 0}, {errClosed ? -1 : errFd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
        Drain(fds[0], outFd, out, outClosed);
        Drain(fds[1], errFd, err, errClosed);
        return true;
    }

    static void Drain(const pollfd& polled, int fd, std::string& into, bool& closed)
    {
        if (closed || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        std::array<char, 65536> chunk{};
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count <= 0) {
            closed = true;
            return;
        }
        into.append(chunk.data(), static_cast<std::size_t>(count));
    }

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool outClosed = false;
    bool errClosed = false;
    bool ended = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end.
inline Outcome Run(const std::vector<std::string>& arguments, std::optional<RunAs> as = std::nullopt)
{
    Child child(arguments, as);
    Outcome outcome;
    outcome.exitCode = child.Wait();
    outcome.out = child.Out();
    outcome.err = child.Err();
    return outcome;
}

// How often `part` stands in `text`, overlapping finds included.
inline std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A program on a pseudo-terminal of its own, as a person at a terminal runs
// it: the terminal is its standard input, output and error, and its
// controlling terminal.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& arguments)
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("cannot make a pseudo-terminal");
        }
        const std::string slave = ::ptsname(master);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Terminal()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads the screen until it holds the text for the count-th time, the
    // program closes the terminal, or 10 s pass.
    bool ReadUntil(const std::string& text, std::size_t count = 1)
    {
        const auto deadline = Clock::now() + 10s;
        while (Count(screen, text) < count && Clock::now() < deadline && Pump()) {
        }
        return Count(screen, text) >= count;
    }
    // False when the terminal did not take all of the text.
    bool Type(const std::string& text) const
    {
        return ::write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads the rest of the screen until the program closes the terminal and
    // awaits its end; when that takes longer than `timeout`, the program is
    // killed. Gives the exit code, -1 when a signal ended it.
    int Wait(Clock::duration timeout = 30s)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && Pump()) {
        }
        const int exitCode = Reap(pid, deadline);
        pid = -1;
        return exitCode;
    }
    const std::string& Screen() const { return screen; }

private:
    // Waits up to 100 ms for output and adds it to the screen; false once
    // the program closed the terminal.
    bool Pump()
    {
        pollfd polled{master, POLLIN, 0};
        if (::poll(&polled, 1, 100) > 0) {
            std::array<char, 4096> chunk{};
            const ssize_t got = ::read(master, chunk.data(), chunk.size());
            if (got <= 0) {
                return false;
            }
            screen.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return true;
    }

    int master = -1;
    pid_t pid = -1;
    std::string screen;
};

#ifdef CORVISK_COMPLETION
// What bash offers for the last word of "quarantinectl <line>", with the
// completion script loaded, on standard output; `program`, when given, is
// the first word as the shell would have found it.
inline Outcome Offered(const std::string& line, const std::string& program = {})
{
    const std::string script = "source " + std::string(CORVISK_COMPLETION) + "\nCOMP_LINE='quarantinectl " + line +
                               "'\nread -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
                               "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" +
                               (program.empty() ? std::string() : "COMP_WORDS[0]=" + program + "\n") +
                               "_quarantinectl\necho \"${COMPREPLY[*]}\"\n";
    return Run({"/bin/bash", "--norc", "-c", script});
}
#endif

using TestSupport::Eventually;

inline std::ostream& operator<<(std::ostream& stream, const Outcome& outcome)
{
    return stream << "exit " << outcome.exitCode << "\nstdout: " << outcome.out << "\nstderr: " << outcome.err;
}

} // namespace E2e
