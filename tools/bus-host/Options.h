#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace BusHost {

// Exit codes of bus-host.
enum ExitCode {
    ExitOk = 0,
    ExitFailure = 1,  // anything else that failed
    ExitUsage = 2,    // wrong command line
    ExitSettings = 3, // settings or folders could not be set up
    ExitPlugin = 4,   // the plug-in could not be loaded, made or started
    ExitSocket = 5,   // the socket could not be set up
};

// The command line. Paths are kept as given (bytes).
struct Options {
    std::optional<std::string> settingsFile;
    std::optional<std::string> pluginPath;
    std::optional<std::string> socketPath;
    std::optional<std::string> quarantineDirectory;
    std::optional<int> logLevel;       // 0..4
    std::optional<unsigned> workers;   // 1..256
    std::optional<unsigned> ioThreads; // 1..64
    bool help = false;
    bool version = false;
    bool setPassword = false;
    bool movePasswordHash = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Accepts "--name value" and
// "--name=value". Throws UsageError naming the offending argument.
Options ParseOptions(const std::vector<std::string>& arguments);

// The text that --help prints.
std::string HelpText();

} // namespace BusHost
