#include "CommandLine.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace QuarantineCtl {
namespace {

struct VerbInfo {
    Verb verb;
    const char* name;
    bool isProtected;
    const char* help;
};

const std::array<VerbInfo, 9> verbs{{
    {Verb::Count, "count", false,
     "usage: quarantinectl count\n"
     "\n"
     "Prints how many items the quarantine holds.\n"},
    {Verb::List, "list", false,
     "usage: quarantinectl list [--start N] [--end M] [--json]\n"
     "\n"
     "Prints the items at positions N to M (1-based, newest first; default 1 to 50)\n"
     "as a table of file name, time, clean, type and id.\n"
     "  --start N   first position (default 1)\n"
     "  --end M     last position (default 50)\n"
     "  --json      print the host's list as JSON instead of a table\n"},
    {Verb::Delete, "delete", true,
     "usage: quarantinectl delete ID...\n"
     "\n"
     "Deletes the named items (an item's id is the path that `list` shows).\n"},
    {Verb::DeleteAll, "delete-all", true,
     "usage: quarantinectl delete-all [--keep ID...]\n"
     "\n"
     "Deletes every item except the ones named after --keep.\n"},
    {Verb::Rescan, "rescan", true,
     "usage: quarantinectl rescan ID...\n"
     "\n"
     "Scans the named items again and records whether they are clean.\n"},
    {Verb::Restore, "restore", true,
     "usage: quarantinectl restore ID...\n"
     "\n"
     "Puts the named items back where they came from and removes them from the\n"
     "quarantine. An existing file is never overwritten.\n"},
    {Verb::Watch, "watch", false,
     "usage: quarantinectl watch\n"
     "\n"
     "Prints each event of the host as it comes, one line each, until Ctrl-C.\n"},
    {Verb::Add, "add", false,
     "usage: quarantinectl add FILE... [--threat NAME] [--quarantine DIR]\n"
     "\n"
     "Moves the files into the quarantine folder as the scanner would (the files\n"
     "are gone from where they were) and prints each new item's id. Works on the\n"
     "folder directly; the host need not run.\n"
     "  --threat NAME     the threat name to record (default \"Manual quarantine\")\n"
     "  --quarantine DIR  the quarantine folder (default: from the settings)\n"},
    {Verb::Send, "send", false,
     "usage: quarantinectl send JSON\n"
     "\n"
     "Sends one raw command (a JSON object, on one line) and prints the reply.\n"
     "A missing \"type\" or \"id\" is filled in.\n"},
}};

const char* toolHelp = "usage: quarantinectl [--socket PATH] [--settings FILE] [--password-file FILE] COMMAND [ARGS]\n"
                       "\n"
                       "Talks to the quarantine service of a running bus-host.\n"
                       "\n"
                       "Commands:\n"
                       "  count                          how many items the quarantine holds\n"
                       "  list [--start N] [--end M] [--json]\n"
                       "                                 the items, newest first (default 1 to 50)\n"
                       "  delete ID...                   delete items\n"
                       "  delete-all [--keep ID...]      delete all items but the kept ones\n"
                       "  rescan ID...                   scan items again\n"
                       "  restore ID...                  put items back where they came from\n"
                       "  watch                          print the host's events until Ctrl-C\n"
                       "  add FILE... [--threat NAME] [--quarantine DIR]\n"
                       "                                 quarantine files (works on the folder)\n"
                       "  send JSON                      send one raw command, print the reply\n"
                       "\n"
                       "Options:\n"
                       "  --socket PATH         the host's socket (default: from the settings)\n"
                       "  --settings FILE       the settings file (default: corvisk.json beside this program)\n"
                       "  --password-file FILE  read the password of protected commands from the file's\n"
                       "                        first line; without it you are asked at the terminal\n"
                       "  --help                this text; `quarantinectl COMMAND --help` for one command\n"
                       "\n"
                       "Exit codes: 0 success, 1 the host answered with an error, 2 wrong usage,\n"
                       "3 the host cannot be reached.\n";

const VerbInfo* FindVerb(const std::string& name)
{
    for (const auto& info : verbs) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

const VerbInfo& InfoOf(Verb verb)
{
    for (const auto& info : verbs) {
        if (info.verb == verb) {
            return info;
        }
    }
    throw std::logic_error("unknown command kind");
}

// A 1-based position: decimal digits only, 1 to 2^32-1.
std::string Position(const std::string& option, const std::string& text)
{
    std::uint32_t value = 0;
    const auto* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() || end != last ||
        value == 0) {
        throw UsageError(option + " needs a position from 1 to 4294967295, not '" + text + "'");
    }
    return std::to_string(value);
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments(arguments) {}

    Invocation Run()
    {
        while (next < arguments.size()) {
            std::string argument = arguments[next++];
            if (!optionsEnded && argument == "--") {
                optionsEnded = true;
                continue;
            }
            if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
                Option(argument);
                continue;
            }
            Positional(std::move(argument));
        }
        if (invocation.help) {
            return invocation;
        }
        Check();
        return invocation;
    }

private:
    void Option(const std::string& argument)
    {
        std::string name = argument;
        std::optional<std::string> inlineValue;
        if (const auto equals = argument.find('='); equals != std::string::npos && argument.starts_with("--")) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (next >= arguments.size()) {
                throw UsageError(name + " needs a value");
            }
            return arguments[next++];
        };
        auto flag = [&] {
            if (inlineValue) {
                throw UsageError(name + " takes no value");
            }
        };
        const Verb verb = invocation.verb;
        if (name == "--help" || name == "-h") {
            flag();
            invocation.help = true;
        } else if (name == "--socket") {
            invocation.global.socketPath = value();
        } else if (name == "--settings") {
            invocation.global.settingsFile = value();
        } else if (name == "--password-file") {
            invocation.global.passwordFile = value();
        } else if (verb == Verb::List && name == "--start") {
            invocation.start = Position(name, value());
        } else if (verb == Verb::List && name == "--end") {
            invocation.end = Position(name, value());
        } else if (verb == Verb::List && name == "--json") {
            flag();
            invocation.json = true;
        } else if (verb == Verb::DeleteAll && name == "--keep") {
            keeping = true;
            if (inlineValue) {
                invocation.ids.push_back(*inlineValue);
            }
        } else if (verb == Verb::Add && name == "--threat") {
            invocation.threat = value();
        } else if (verb == Verb::Add && name == "--quarantine") {
            invocation.quarantineDirectory = value();
        } else if (verb == Verb::None) {
            throw UsageError("unknown option '" + name + "' (see quarantinectl --help)");
        } else {
            throw UsageError("unknown option '" + name + "' for " + VerbName(verb) + " (see quarantinectl " +
                             VerbName(verb) + " --help)");
        }
    }

    void Positional(std::string argument)
    {
        if (invocation.verb == Verb::None) {
            const auto* info = FindVerb(argument);
            if (info == nullptr) {
                throw UsageError("unknown command '" + argument + "' (see quarantinectl --help)");
            }
            invocation.verb = info->verb;
            return;
        }
        switch (invocation.verb) {
        case Verb::Delete:
        case Verb::Rescan:
        case Verb::Restore:
            invocation.ids.push_back(std::move(argument));
            return;
        case Verb::DeleteAll:
            if (!keeping) {
                throw UsageError("delete-all takes ids only after --keep, not '" + argument + "'");
            }
            invocation.ids.push_back(std::move(argument));
            return;
        case Verb::Add:
            invocation.files.push_back(std::move(argument));
            return;
        case Verb::Send:
            if (!haveRaw) {
                haveRaw = true;
                invocation.rawCommand = std::move(argument);
                return;
            }
            throw UsageError("send takes one JSON argument; quote the whole command");
        default:
            throw UsageError(VerbName(invocation.verb) + " takes no argument '" + argument + "'");
        }
    }

    void Check() const
    {
        switch (invocation.verb) {
        case Verb::None:
            throw UsageError("no command given (see quarantinectl --help)");
        case Verb::Delete:
        case Verb::Rescan:
        case Verb::Restore:
            if (invocation.ids.empty()) {
                throw UsageError(VerbName(invocation.verb) + " needs at least one ID");
            }
            break;
        case Verb::DeleteAll:
            if (keeping && invocation.ids.empty()) {
                throw UsageError("--keep needs at least one ID");
            }
            break;
        case Verb::Add:
            if (invocation.files.empty()) {
                throw UsageError("add needs at least one FILE");
            }
            break;
        case Verb::Send:
            if (!haveRaw) {
                throw UsageError("send needs the command as one JSON argument");
            }
            break;
        case Verb::List:
            if (std::stoul(invocation.start) > std::stoul(invocation.end)) {
                throw UsageError("--start " + invocation.start + " lies after --end " + invocation.end);
            }
            break;
        default:
            break;
        }
    }

    const std::vector<std::string>& arguments;
    std::size_t next = 0;
    bool optionsEnded = false;
    bool keeping = false;
    bool haveRaw = false;
    Invocation invocation;
};

} // namespace

Invocation ParseCommandLine(const std::vector<std::string>& arguments)
{
    return Parser(arguments).Run();
}

std::string VerbName(Verb verb)
{
    return verb == Verb::None ? std::string() : InfoOf(verb).name;
}

std::string HelpText(Verb verb)
{
    return verb == Verb::None ? toolHelp : InfoOf(verb).help;
}

bool IsProtected(Verb verb)
{
    return verb != Verb::None && InfoOf(verb).isProtected;
}

} // namespace QuarantineCtl
