/*
 * Turns the command-line arguments into an Options value and holds the help text. Values may
 * follow an option as the next argument or after an equals sign, and both forms go through one
 * lambda in ParseOptions. Numbers must be plain digits within their range. Bad input ends the
 * parse with a UsageError, so a caller gets either complete options or none.
 */
#include "Options.h"

#include <charconv>

namespace QuarantineWeb {
namespace {

// "PORT", "127.0.0.1:PORT" or "localhost:PORT": the gateway serves loopback only.
unsigned short ListenPort(const std::string& text)
{
    std::string digits = text;
    // Both prefixes are tested against the full text, so at most one is removed: "localhost:8470"
    // leaves "8470".
    for (const char* host : {"127.0.0.1:", "localhost:"}) {
        if (text.rfind(host, 0) == 0) {
            digits = text.substr(std::string(host).size());
        }
    }
    unsigned int port = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, port);
    // from_chars accepts no leading space or plus sign, and for an unsigned type no minus. "80x"
    // stops before the end, and "70000" fits the unsigned int but fails the range check, which is
    // why the cast to short comes only afterwards.
    if (digits.empty() || error != std::errc() || stop != end || port > 65535) {
        throw UsageError("--listen takes a port from 0 to 65535, or 127.0.0.1:PORT, not '" + text +
                         "' (the gateway listens on the loopback address only)");
    }
    return static_cast<unsigned short>(port);
}

} // namespace

// Options not given stay empty, so the caller can tell an absent port from an explicit 0. A
// repeated option overwrites the earlier value. Parsing goes on after --help, so a later bad
// argument still throws.
Options ParseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inline_value;
        // Only the first '=' splits: "--url-file=a=b" gives the name "--url-file" and the value
        // "a=b". Arguments that do not begin with "--" are left whole.
        if (const auto equals = name.find('='); equals != std::string::npos && name.rfind("--", 0) == 0) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Call this at most once per option: without an inline value it advances i, so the loop
        // skips the argument just taken. That argument is used as it is, even if it begins with
        // "--".
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= arguments.size()) {
                throw UsageError(name + " needs a value");
            }
            return arguments[++i];
        };
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--settings") {
            options.settingsFile = value();
        } else if (name == "--socket") {
            options.socketPath = value();
        } else if (name == "--listen") {
            options.port = ListenPort(value());
        } else if (name == "--url-file") {
            options.urlFile = value();
        } else if (name == "--start-wait") {
            const std::string text = value();
            unsigned int seconds = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, seconds);
            // Zero is valid and 3600 is the largest value; empty text is refused here too.
            if (text.empty() || error != std::errc() || stop != end || seconds > 3600) {
                throw UsageError("--start-wait takes seconds from 0 to 3600, not '" + text + "'");
            }
            options.startWaitSeconds = seconds;
        } else {
            throw UsageError("unknown argument '" + arguments[i] + "'; see --help");
        }
    }
    return options;
}

// The 30 seconds named here repeat the default of startWaitSeconds in Options, so change the two
// together.
std::string HelpText()
{
    return "usage: quarantine-web [--settings FILE] [--listen PORT] [--socket PATH] [--url-file FILE]\n"
           "                      [--start-wait SECONDS]\n"
           "\n"
           "Serves the quarantine page to a browser on this machine, as one more client of\n"
           "bus-host. It prints the address to open (it carries an access token) and writes it\n"
           "to a file readable by its user only.\n"
           "\n"
           "  --settings FILE  the settings file (default: corvisk.json beside the program)\n"
           "  --listen PORT    the port on 127.0.0.1 (default: the setting web.port, 8470;\n"
           "                   0: any free port)\n"
           "  --socket PATH    bus-host's socket (default: the setting socketPath)\n"
           "  --url-file FILE  where the address goes (default: quarantine-web.url beside the socket)\n"
           "  --start-wait SECONDS\n"
           "                   how long a host not reached since the start counts as starting:\n"
           "                   the gateway waits for it before it reports it unreachable (30)\n"
           "\n"
           "Exit codes: 0 stopped by a signal, 2 bad arguments or settings, 3 cannot listen.\n";
}

} // namespace QuarantineWeb
