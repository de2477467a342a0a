#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuarantineCtl {

// Exit codes of quarantinectl.
enum ExitCode {
    ExitOk = 0,
    ExitHostError = 1, // the host answered with an error
    ExitUsage = 2,     // wrong command line
    ExitNoHost = 3,    // the host cannot be reached (or stopped answering)
};

enum class Verb { None, Count, List, Delete, DeleteAll, Rescan, Restore, Watch, Add, Send };

// Options that every command accepts, before or after the command's name.
struct GlobalOptions {
    std::optional<std::string> socketPath;
    std::optional<std::string> settingsFile;
    std::optional<std::string> passwordFile;
};

// One parsed command line. Paths and ids are kept as given (bytes).
struct Invocation {
    Verb verb = Verb::None;
    GlobalOptions global;
    bool help = false;              // --help: for the tool, or for `verb` when one is set
    std::vector<std::string> ids;   // delete, rescan, restore; delete-all --keep
    std::vector<std::string> files; // add
    std::optional<std::string> threat;
    std::optional<std::string> quarantineDirectory;
    std::string start = "1"; // list: 1-based positions, as decimal text
    std::string end = "50";
    bool json = false;
    std::string rawCommand; // send
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Accepts "--name value" and
// "--name=value"; "--" ends the options. Throws UsageError naming the fault.
Invocation ParseCommandLine(const std::vector<std::string>& arguments);

// The command's name as typed ("delete-all"), or "" for Verb::None.
std::string VerbName(Verb verb);
// The help text of the tool (Verb::None) or of one command.
std::string HelpText(Verb verb);
// Whether the command needs a password when the host protects it.
bool IsProtected(Verb verb);

} // namespace QuarantineCtl
