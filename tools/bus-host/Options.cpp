/*
 * Turns the argument list into an Options value, or throws UsageError at the first argument it
 * cannot accept. ParseOptions walks the list once and looks each name up in two tables: switches
 * that set a bool, and setters that check a value before storing it. An option that was not given
 * stays unset, so the caller can tell it from a given one and apply a default of its own. The help
 * text is a fixed string that does not read those tables.
 */
#include "Options.h"

#include <charconv>
#include <functional>
#include <map>

namespace BusHost {
namespace {

long ParseNumber(const std::string& name, const std::string& text, long low, long high)
{
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks, takes no plus sign and stops at the first character that does
    // not fit, so ptr must have reached the end. For "8x" it reads 8 and leaves ptr at the x,
    // which is refused; a number too large for long shows up in ec.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        throw UsageError("--" + name + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + text + "'");
    }
    return value;
}

// Needed because "--socket=" does supply a value, an empty one, which the missing-value check in
// ParseOptions lets through.
void NonEmpty(const std::string& name, const std::string& value)
{
    if (value.empty()) {
        throw UsageError("--" + name + " wants a non-empty value");
    }
}

} // namespace

Options ParseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    using Setter = std::function<void(const std::string&, const std::string&)>;
    // The setters write into options by reference, so an option given twice keeps its last value.
    // The numeric ones check the range before the cast, so a negative number is refused and never
    // wraps to a large unsigned one.
    const std::map<std::string, Setter> valued = {
        {"settings",
         [&](auto& n, auto& v) {
             NonEmpty(n, v);
             options.settingsFile = v;
         }},
        {"plugin",
         [&](auto& n, auto& v) {
             NonEmpty(n, v);
             options.pluginPath = v;
         }},
        {"socket",
         [&](auto& n, auto& v) {
             NonEmpty(n, v);
             options.socketPath = v;
         }},
        {"quarantine",
         [&](auto& n, auto& v) {
             NonEmpty(n, v);
             options.quarantineDirectory = v;
         }},
        {"log-level", [&](auto& n, auto& v) { options.logLevel = static_cast<int>(ParseNumber(n, v, 0, 4)); }},
        {"workers", [&](auto& n, auto& v) { options.workers = static_cast<unsigned>(ParseNumber(n, v, 1, 256)); }},
        {"io-threads", [&](auto& n, auto& v) { options.ioThreads = static_cast<unsigned>(ParseNumber(n, v, 1, 64)); }},
    };
    const std::map<std::string, bool*> flags = {{"help", &options.help},
                                                {"version", &options.version},
                                                {"set-password", &options.setPassword},
                                                {"move-password-hash", &options.movePasswordHash}};

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h") {
            options.help = true;
            continue;
        }
        // A bare "--" is refused too: it does not end the options here, and there are no
        // positional arguments.
        if (argument.rfind("--", 0) != 0 || argument.size() == 2) {
            throw UsageError("unexpected argument '" + argument + "'");
        }
        std::string name = argument.substr(2);
        std::optional<std::string> value;
        // Only the first "=" splits, so "--settings=a=b" gives the name "settings" and the value
        // "a=b". The value has to be copied out before the name is cut short.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Switches are looked up before a value is fetched, so the argument after a switch is left
        // for the next round. Parsing goes on after --help, and a later bad argument still throws.
        if (const auto flag = flags.find(name); flag != flags.end()) {
            if (value) {
                throw UsageError("--" + name + " takes no value");
            }
            *flag->second = true;
            continue;
        }
        const auto setter = valued.find(name);
        if (setter == valued.end()) {
            throw UsageError("unknown option '--" + name + "'");
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                throw UsageError("--" + name + " wants a value");
            }
            // The next argument is taken whatever it looks like, even with leading dashes, and the
            // extra increment keeps the loop from reading it again as an option.
            value = arguments[++i];
        }
        setter->second(name, *value);
    }
    return options;
}

std::string HelpText()
{
    // Ranges and defaults are written out by hand here, so a change to an option or its limits
    // must be repeated in this text.
    return R"(Usage: bus-host [OPTION]...
Loads the quarantine plug-in and serves bus clients on a Unix-domain socket,
one JSON message per line.

Options:
  --settings FILE     settings file (default: corvisk.json in the program
                      folder; built-in defaults when that file is missing)
  --plugin PATH       plug-in file (default: Corvisk.so in the program folder)
  --socket PATH       the socket to serve on (overrides the settings)
  --quarantine DIR    the quarantine folder (overrides the settings)
  --log-level N       lowest level written to the log (default 2, or the
                      settings' logLevel):
                        0  detail: every command and reply
                        1  (no lines of its own: as 2)
                        2  notice: start, stop, what changed (the default)
                        3  why something failed (system error, path, the
                           elevation program's exit code and message)
                        4  errors: failed commands, refused passwords
  --workers N         threads that run commands (default: one per CPU, 2 to 8)
  --io-threads N      threads that read and write the clients' sockets, each
                      serving its share of the clients (default: one per 2
                      CPUs, 1 to 8)
  --set-password      ask for a password twice at the terminal and store its
                      hash in the settings' password hash file, then exit
  --move-password-hash
                      move a password hash kept in the settings file itself
                      (password.hash) into the password hash file, then exit
  --version           print the version and exit
  -h, --help          print this help and exit

SIGINT or SIGTERM stops the host cleanly.

Exit codes:
  0  stopped cleanly
  1  another failure
  2  wrong command line
  3  settings or folders could not be set up
  4  the plug-in could not be loaded, made or started
  5  the socket could not be set up
)";
}

} // namespace BusHost
