#include "Ostrel/Tools.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Text.h"
#include "ProgramEnd.h"

extern char** environ;

namespace Nimbex::Utilities {
namespace {

constexpr std::uint32_t SignalBase = 128;

// Spawn attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        attributesReady = ::posix_spawnattr_init(&attributes) == 0;
        actionsReady = ::posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnSetup()
    {
        if (actionsReady) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesReady) {
            ::posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with no blocked signals and default signal handling,
    // whatever the host has set up, and keeps only standard input, output
    // and error of our descriptors; its standard error becomes errorFd when
    // that is given (before the others close, which would take it along).
    bool Prepare(int errorFd)
    {
        if (!attributesReady || !actionsReady) {
            return false;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
               (errorFd < 0 || ::posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO) == 0) &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }

    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};

private:
    bool attributesReady = false;
    bool actionsReady = false;
};

// The last line the program wrote to its standard error, read from the pipe
// until the program closes it; at most a few KiB are kept.
std::string LastLine(int fd)
{
    LastLineOf tail;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        tail.Append(buffer, static_cast<std::size_t>(got));
    }
    return tail.Line();
}

bool ToSystemText(std::wstring_view text, std::string& out)
{
    try {
        out = Text::ToUtf8(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

} // namespace

// The program path is used as given: no shell and no search of PATH, so a
// bare name is looked up nowhere and fails to start. The child gets this
// process's environment. Exit codes: the program's own; 128 + the signal
// number when a signal ended it; 127 when it could not be started; 126 when
// its end could not be awaited (for instance when SIGCHLD is ignored).
std::uint32_t Tools::RunWait(const std::wstring& program, const std::wstring& argument)
{
    std::string programPath;
    std::string firstArgument;
    const std::wstring_view untilNul(argument.c_str());
    if (program.empty() || !ToSystemText(program, programPath) || !ToSystemText(untilNul, firstArgument) ||
        programPath.find('\0') != std::string::npos) {
        return CannotStart;
    }
    // The program's standard error comes back through a pipe, so that the
    // reason it gives for a failure reaches the log with its exit code.
    int errors[2] = {-1, -1};
    const bool piped = ::pipe2(errors, O_CLOEXEC) == 0;
    SpawnSetup setup;
    if (!setup.Prepare(piped ? errors[1] : -1)) {
        for (const int fd : errors) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return CannotStart;
    }
    char* argv[] = {programPath.data(), firstArgument.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, programPath.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (errors[1] >= 0) {
        ::close(errors[1]);
    }
    std::string said;
    if (spawned == 0 && piped) {
        said = LastLine(errors[0]);
    }
    if (errors[0] >= 0) {
        ::close(errors[0]);
    }
    if (spawned != 0) {
        Diagnostics::Failure(L"cannot start " + program + L": " + Text::FromUtf8Lossy(std::strerror(spawned)));
        return CannotStart;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    std::uint32_t code = CannotWait;
    if (waited == child && WIFEXITED(status)) {
        code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (waited == child && WIFSIGNALED(status)) {
        code = SignalBase + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    LogExitCode(program, code, said);
    return code;
}

} // namespace Nimbex::Utilities
