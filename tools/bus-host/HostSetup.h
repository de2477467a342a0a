#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Options.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/Settings.h"

namespace BusHost {

// Why the host's settings or folders could not be set up.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the host runs with, settled from the command line, the
// settings file and the built-in defaults.
struct HostPlan {
    std::string settingsFile; // bytes of the path
    Nimbex::Utilities::Settings settings;
    std::string pluginPath;
    std::string socketPath;
    int logLevel = 0;
    unsigned int workers = 0;
    unsigned int ioThreads = 0;
};

// Workers for long commands when no number is given: one per CPU that the
// process may run on (its affinity mask), from 2 to 8.
unsigned int DefaultWorkers();

// I/O threads when no number is given: one per 2 usable CPUs, from 1 to 8.
// With few CPUs one thread serves all clients best; with many, one thread
// alone bounds how many small commands the host answers.
unsigned int DefaultIoThreads();

// Workers for the query lane: one per 4 usable CPUs, from 2 to 4, so that
// the lane keeps up with several I/O threads.
unsigned int DefaultQueryWorkers();

// The folder of the running program (bytes). Throws SetupError.
std::string ProgramDirectory();

// Loads the settings and applies the options. An explicit settings file must
// exist; the default one (corvisk.json in the program folder) may be
// missing. Relative paths on the command line are taken from the working
// directory. Throws SetupError naming the file or option and the fault.
HostPlan ResolvePlan(const Options& options, const std::string& programDirectory);

// Sets the process's password protection and registers the store and the
// directory locator in the service container. Gives the store: the one
// object that the plug-in and the host's own commands share.
std::shared_ptr<Nimbex::Utilities::Quarantine> RegisterServices(const HostPlan& plan);

// Creates the quarantine folder (0700) when it is missing. Throws SetupError.
void CreateQuarantineFolder(const std::wstring& folder);

// Asks for a new password twice at the terminal and stores its hash in the
// password hash file that the settings name. Gives the exit code; reports to
// standard error.
int SetPassword(const std::string& settingsFile);

// Moves a hash kept in the settings file itself into the password hash file.
// Gives the exit code; reports to standard output and standard error.
int MovePasswordHash(const std::string& settingsFile);

} // namespace BusHost
