#include "Ostrel/Tools.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>

#include "Ostrel/Text.h"

extern char** environ;

namespace Nimbex::Utilities {
namespace {

constexpr std::uint32_t CannotStart = 127;
constexpr std::uint32_t CannotWait = 126;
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
    // and error of our descriptors.
    bool Prepare()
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
               ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }

    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};

private:
    bool attributesReady = false;
    bool actionsReady = false;
};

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
    SpawnSetup setup;
    if (!setup.Prepare()) {
        return CannotStart;
    }
    char* argv[] = {programPath.data(), firstArgument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, programPath.c_str(), &setup.actions, &setup.attributes, argv, environ) != 0) {
        return CannotStart;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) {
        return CannotWait;
    }
    if (WIFEXITED(status)) {
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return SignalBase + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return CannotWait;
}

} // namespace Nimbex::Utilities
