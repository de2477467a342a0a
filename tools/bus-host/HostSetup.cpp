/*
 * Prepares the host before it serves anyone, and carries out its two password maintenance
 * commands. ResolvePlan merges the settings file with the command line into one HostPlan, filling
 * gaps with defaults drawn from the program's folder and the usable CPUs; RegisterServices then
 * publishes the protection settings, the quarantine store and the product directories from that
 * plan. Setup steps report trouble by throwing SetupError with a text for the user, whereas
 * SetPassword and MovePasswordHash catch errors themselves and return an exit code.
 */
#include "HostSetup.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "IProductDirectories.h"
#include "IQuarantine.h"
#include "Ostrel/Text.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/UiPasswordProtection.h"
#include "Terminal.h"

namespace BusHost {
namespace {

namespace fs = std::filesystem;

// The shortest password --set-password takes, in characters.
constexpr std::size_t MinimumPasswordLength = 12;

using namespace Nimbex::Utilities;

std::wstring Wide(const std::string& bytes, const std::string& what)
{
    try {
        return Text::FromUtf8(bytes);
    } catch (const std::invalid_argument&) {
        // The raw bytes go into the message, so the user can recognise which argument or path was
        // refused.
        throw SetupError(what + " '" + bytes + "' is not valid UTF-8");
    }
}

std::string Absolute(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) {
        throw SetupError("cannot make '" + path + "' absolute: " + error.message());
    }
    // Normalising works on the text alone: "/opt/a/../b" becomes "/opt/b" without resolving
    // symbolic links, and the path need not exist.
    return absolute.lexically_normal().string();
}

// The CPUs this process may run on (taskset, cgroups' cpusets), not all the
// machine has: more threads than those only take turns.
unsigned int UsableCpus()
{
    unsigned int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail, for instance when the kernel's CPU mask is larger than `cpu_set_t`; the
    // count then stays 0 and the next step takes over.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<unsigned int>(CPU_COUNT(&set));
    }
    if (cpus == 0) {
        cpus = std::thread::hardware_concurrency();
    }
    // hardware_concurrency may return 0 when it cannot tell, so at least one CPU is assumed.
    return std::max(cpus, 1u);
}

} // namespace

unsigned int DefaultWorkers()
{
    // At least 2, so that one slow command does not hold up all others even on a single CPU; 6
    // usable CPUs give 6 workers, 32 give 8.
    return std::clamp(UsableCpus(), 2u, 8u);
}

unsigned int DefaultIoThreads()
{
    // Integer division: 1 CPU gives 0, raised to 1; 6 give 3. With a result of 1, LaneChoice runs
    // no command on the loop's own thread.
    return std::clamp(UsableCpus() / 2, 1u, 8u);
}

unsigned int DefaultQueryWorkers()
{
    // With 6 CPUs the division gives 1, raised to 2; from 16 CPUs on it stays at 4.
    return std::clamp(UsableCpus() / 4, 2u, 4u);
}

std::string ProgramDirectory()
{
    std::error_code error;
    // The link names the running binary itself, whatever the working directory or the name it was
    // started by.
    const fs::path binary = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw SetupError("cannot find the running program: " + error.message());
    }
    return binary.parent_path().string();
}

HostPlan ResolvePlan(const Options& options, const std::string& programDirectory)
{
    HostPlan plan;
    if (options.settingsFile) {
        plan.settingsFile = Absolute(*options.settingsFile);
        struct stat info {};
        // A file the user named must exist, and this gives the system's reason if it does not; the
        // default path below is not tested here.
        if (::stat(plan.settingsFile.c_str(), &info) != 0) {
            throw SetupError("settings file '" + plan.settingsFile + "': " + std::strerror(errno));
        }
    } else {
        plan.settingsFile = (fs::path(programDirectory) / "corvisk.json").string();
    }
    try {
        plan.settings = Settings::Load(Wide(plan.settingsFile, "the settings file"));
    } catch (const SetupError&) {
        // Wide's error already has its final form, so it passes unchanged; other exceptions are
        // turned into SetupError below.
        throw;
    } catch (const std::exception& error) {
        throw SetupError(error.what());
    }
    // Command-line values replace those of the file. Their relative paths are resolved against the
    // working directory here, before they enter the settings.
    if (options.quarantineDirectory) {
        plan.settings.quarantineDirectory = Wide(Absolute(*options.quarantineDirectory), "the quarantine folder");
    }
    if (options.socketPath) {
        plan.settings.socketPath = Wide(Absolute(*options.socketPath), "the socket path");
    }
    if (options.logLevel) {
        plan.settings.logLevel = *options.logLevel;
    }
    // Tested after the overrides, so the level that will be used is checked whichever source it
    // came from.
    if (plan.settings.logLevel < 0 || plan.settings.logLevel > 4) {
        throw SetupError("settings file '" + plan.settingsFile + "': logLevel must be from 0 to 4, not " +
                         std::to_string(plan.settings.logLevel));
    }
    // A folder from the command line is absolute by now; this stops an empty or relative one from
    // the settings file.
    if (plan.settings.quarantineDirectory.empty() || plan.settings.quarantineDirectory.front() != L'/') {
        throw SetupError("the quarantine folder must be an absolute path");
    }
    plan.socketPath = Text::ToUtf8(plan.settings.socketPath);
    plan.pluginPath =
        options.pluginPath ? Absolute(*options.pluginPath) : (fs::path(programDirectory) / "Corvisk.so").string();
    plan.logLevel = plan.settings.logLevel;
    plan.workers = options.workers ? *options.workers : DefaultWorkers();
    plan.ioThreads = options.ioThreads ? *options.ioThreads : DefaultIoThreads();
    return plan;
}

std::shared_ptr<Quarantine> RegisterServices(const HostPlan& plan)
{
    // Only the host reads the hash file; a failure to read it stops the host
    // rather than leaving it without the password it was given.
    ProtectionSettings::SetCurrent({plan.settings.ReadPasswordHash(), plan.settings.protectedAreas});
    auto store = std::make_shared<Quarantine>(plan.settings.quarantineDirectory, plan.settings.scan);
    // The factory captures the store and returns that same object on each call, so every user of
    // IQuarantine shares one store with the caller.
    DiContainer::RegisterFactory<IQuarantine>([store]() -> std::shared_ptr<IQuarantine> { return store; });
    auto directories =
        std::make_shared<ProductDirectories>(plan.settings, Wide(plan.settingsFile, "the settings file"));
    // The program that restores root's items also records their rescans.
    store->SetElevationProgram(directories->GetProgramDirectory() + L"/Elevon.exe");
    DiContainer::RegisterInstance<IProductDirectories>(directories);
    return store;
}

void CreateQuarantineFolder(const std::wstring& folder)
{
    const std::string path = Text::ToUtf8(folder);
    struct stat info {};
    // An existing folder is taken as it is, and its permissions are left alone.
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            throw SetupError("the quarantine folder '" + path + "' is not a folder");
        }
        return;
    }
    std::error_code error;
    // Parents made here get the usual mode less the umask, not the restricted one used below.
    fs::create_directories(fs::path(path).parent_path(), error);
    if (error) {
        throw SetupError("cannot create the quarantine folder '" + path + "': " + error.message());
    }
    // The mode is given at creation, so a folder made by this call is closed to other users from
    // the start. EEXIST is accepted because another process may have made the folder since the
    // stat above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw SetupError("cannot create the quarantine folder '" + path + "': " + std::strerror(errno));
    }
}

int SetPassword(const std::string& settingsFile)
{
    try {
        const std::wstring file = Wide(settingsFile, "the settings file");
        const Settings settings = Settings::Load(file); // a malformed file is refused before anything is asked
        Terminal terminal;
        std::string first = terminal.ReadSecret("New password: ");
        std::string second = terminal.ReadSecret("Again: ");
        // Compared before the second entry is wiped, as the result is needed after that.
        const bool same = first == second;
        Wipe(second);
        if (!same || first.empty()) {
            Wipe(first);
            // Two empty entries are reported as empty; one empty and one filled count as
            // different.
            std::cerr << "bus-host: " << (first.empty() && same ? "the password is empty" : "the passwords differ")
                      << "; nothing was changed\n";
            return ExitFailure;
        }
        std::wstring wide;
        try {
            wide = Text::FromUtf8(first);
        } catch (const std::invalid_argument&) {
            Wipe(first);
            std::cerr << "bus-host: the password is not valid UTF-8; nothing was changed\n";
            return ExitFailure;
        }
        // The wide copy is all that is needed from here on, so the bytes are wiped before the
        // length is judged.
        Wipe(first);
        // Measured on the wide text rather than the bytes: 11 letters of two UTF-8 bytes each make
        // 22 bytes but are still too short.
        if (wide.size() < MinimumPasswordLength) {
            UiPasswordProtection::WipeText(wide);
            std::cerr << "bus-host: the password needs at least " << MinimumPasswordLength
                      << " characters; nothing was changed\n";
            return ExitFailure;
        }
        const std::wstring hash = UiPasswordProtection().GetHashFromPassword(wide);
        // Wiped before saving, so the plain text is already gone if the file cannot be written.
        UiPasswordProtection::WipeText(wide);
        Settings::SavePasswordHash(file, hash);
        std::cout << "bus-host: the password is stored in " << Text::ToUtf8(settings.passwordHashFile) << "\n";
        return ExitOk;
    } catch (const std::exception& error) {
        std::cerr << "bus-host: cannot set the password: " << error.what() << "\n";
        return ExitFailure;
    }
}

int MovePasswordHash(const std::string& settingsFile)
{
    try {
        const std::wstring file = Wide(settingsFile, "the settings file");
        // Loaded before the move, both to stop early on a file that cannot be loaded and to have
        // the hash file's name for the message.
        const Settings settings = Settings::Load(file);
        if (!Settings::MovePasswordHash(file)) {
            std::cout << "bus-host: " << settingsFile << " holds no password hash; nothing was moved\n";
            // Having nothing to move counts as success, so a script may run this command again
            // without harm.
            return ExitOk;
        }
        std::cout << "bus-host: " << settingsFile << " holds the password hash no longer; "
                  << Text::ToUtf8(settings.passwordHashFile) << " holds it\n";
        return ExitOk;
    } catch (const std::exception& error) {
        std::cerr << "bus-host: cannot move the password hash: " << error.what() << "\n";
        return ExitFailure;
    }
}

} // namespace BusHost
