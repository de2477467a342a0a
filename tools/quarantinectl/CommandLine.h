#pragma once

#include <cstdint>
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
    ExitNoHost = 3,    // the host cannot be reached, or did not answer in time
    ExitAddFailed = 4, // add: a file could not be put into the quarantine folder
};

enum class Verb {
    None,
    Count,
    List,
    Show,
    Delete,
    DeleteAll,
    Rescan,
    Restore,
    Export,
    Purge,
    Damaged,
    Watch,
    Add,
    Scan,
    Send
};

// Options that every command accepts, before or after the command's name.
struct GlobalOptions {
    std::optional<std::string> socketPath;
    std::optional<std::string> settingsFile;
    std::optional<std::string> passwordFile;
    bool json = false;     // --json: results as JSON with proper types
    bool local = false;    // --local: times in the local zone rather than UTC (not in JSON)
    unsigned timeout = 30; // --timeout SECONDS for each answer of the host; 0 waits for ever
};

// One parsed command line. Paths and ids are kept as given (bytes).
struct Invocation {
    Verb verb = Verb::None;
    GlobalOptions global;
    bool help = false;                 // --help: for the tool, or for `verb` when one is set
    bool version = false;              // --version
    std::vector<std::string> ids;      // show, delete, rescan, restore, export; delete-all --keep
    std::vector<std::string> files;    // add, scan; damaged --remove
    std::optional<std::string> threat; // add: the threat name; list: text in the threat
    std::optional<std::string> quarantineDirectory;
    bool fromClamd = false;  // add --from-clamd: the file and threat from clamd's VirusEvent environment
    std::string start = "1"; // list: 1-based positions, as decimal text
    std::string end = "50";
    bool all = false;     // list --all: every item, page by page
    bool idsOnly = false; // list --ids: only the ids, one a line
    // list: the filters and the order of the items.
    std::optional<std::string> grep;            // --grep TEXT
    std::optional<bool> clean;                  // --clean, --not-clean
    std::optional<std::string> type;            // --type file|mail|url
    std::optional<std::int64_t> since;          // --since, Unix seconds
    std::optional<std::int64_t> until;          // --until, Unix seconds
    std::string sort = "time";                  // --sort time|name|threat|size
    bool reverse = false;                       // --reverse
    bool yes = false;                           // delete-all --yes, purge --yes
    std::optional<std::string> to;              // export: the ZIP file; restore: the folder
    std::string password = "infected";          // export --password
    bool legacyZip = false;                     // export --legacy-zip
    std::optional<double> olderThanDays;        // purge --older-than
    std::optional<std::uint64_t> maxTotalBytes; // purge --max-total
    bool dryRun = false;                        // purge --dry-run, scan --dry-run
    std::vector<std::string> excludes;          // scan --exclude GLOB
    bool oneFileSystem = false;                 // scan --one-file-system
    std::optional<std::uint64_t> maxFileSize;   // scan --max-filesize
    bool remove = false;                        // damaged --remove
    std::string rawCommand;                     // send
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

// A number with a unit of s, m, h, d, w or y (365 days), or a plain number
// of days ("30d", "12h", "90m"), as days. Throws UsageError.
double ParseAge(const std::string& option, const std::string& text);
// An RFC 3339 time ("2027-01-02T10:00:00Z", "...+02:00", fractions of a
// second allowed), or an age as ParseAge reads it taken back from now, as
// Unix seconds. Throws UsageError.
std::int64_t ParseTime(const std::string& option, const std::string& text, std::int64_t now);
// "500", "64K", "1G" (powers of 1024; a trailing "B" or "iB" is allowed) as
// bytes. Throws UsageError.
std::uint64_t ParseSize(const std::string& option, const std::string& text);

} // namespace QuarantineCtl
