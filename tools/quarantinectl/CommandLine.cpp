/*
 * Turns the words of a command line into an Invocation, or throws UsageError with a text meant for
 * the user. ParseCommandLine hands the list to a Parser, whose Run walks it from left to right:
 * words with a leading dash go to Option, the rest to Positional, and Check then tests the
 * combination as a whole. The first positional word picks the verb, and a verb's own options are
 * known only after it, so the order of words matters. One table of verbs feeds both the parser and
 * the public lookups. ParseAge, ParseSize and ParseTime turn option texts into numbers and also
 * work on their own.
 */
#include "CommandLine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace QuarantineCtl {
namespace {

// One row of the verb table. The strings point to literals, so a row owns nothing and its pointers
// stay valid for the whole run.
struct VerbInfo {
    Verb verb;
    const char* name;
    // Holds for the verb as a whole, whatever its options: purge is marked although its help says
    // that --dry-run needs no password, so this mark alone does not express that exception.
    bool isProtected;
    const char* help;
};

// The single source for names, marks and help of the verbs; a new verb needs a row here or InfoOf
// throws for it. The size must equal the number of rows: with too few rows the rest would be
// value-initialised with a null name, which FindVerb would then compare as a C string.
const std::array<VerbInfo, 14> verbs{{
    {Verb::Count, "count", false,
     "usage: quarantinectl count\n"
     "\n"
     "Prints how many items the quarantine holds.\n"},
    {Verb::List, "list", false,
     "usage: quarantinectl list [--start N] [--end M] [--all] [--ids] [FILTERS] [--sort KEY] [--reverse]\n"
     "\n"
     "Prints the items at positions N to M (1-based, newest first; default 1 to 50)\n"
     "as a table of file name, time, clean, type, threat and id.\n"
     "  --start N   first position (default 1)\n"
     "  --end M     last position (default 50)\n"
     "  --all       every item, read from the host page by page\n"
     "  --ids       only the ids, one a line\n"
     "Filters (an item must pass all given; text is matched ignoring case):\n"
     "  --grep TEXT           TEXT in the file name, the original path or the threat\n"
     "  --threat TEXT         TEXT in the threat\n"
     "  --clean, --not-clean  only clean items, or only those not clean\n"
     "  --type TYPE           file, mail or url\n"
     "  --since WHEN          quarantined at WHEN or later; WHEN is an RFC 3339 time\n"
     "                        (2027-01-02T10:00:00Z) or an age with a unit of s, m, h,\n"
     "                        d, w or y (7d: a week ago)\n"
     "  --until WHEN          quarantined at WHEN or earlier\n"
     "Order (positions count in it):\n"
     "  --sort KEY   time (newest first, the default), name or threat (A to Z),\n"
     "               size (largest first)\n"
     "  --reverse    the other way round\n"},
    {Verb::Show, "show", false,
     "usage: quarantinectl show ID...\n"
     "\n"
     "Prints everything the quarantine knows of each item: file name, original path,\n"
     "threat, time, clean, type, size, SHA-256, mode and owner, one block per item.\n"},
    {Verb::Delete, "delete", true,
     "usage: quarantinectl delete ID...\n"
     "\n"
     "Deletes the named items and says what happened to each.\n"},
    {Verb::DeleteAll, "delete-all", true,
     "usage: quarantinectl delete-all [--keep ID...] [--yes]\n"
     "\n"
     "Deletes every item except the ones named after --keep. Asks first at a\n"
     "terminal; elsewhere it needs --yes.\n"
     "  --yes   do not ask\n"},
    {Verb::Rescan, "rescan", true,
     "usage: quarantinectl rescan ID...\n"
     "\n"
     "Scans the named items again and prints whether each is clean now.\n"},
    {Verb::Restore, "restore", true,
     "usage: quarantinectl restore ID... [--to DIR [--remove]]\n"
     "\n"
     "Puts the named items back where they came from and removes them from the\n"
     "quarantine. An existing file is never overwritten. The host checks each\n"
     "item before and after, and each one that is not restored is told with the\n"
     "reason.\n"
     "  --to DIR   write a copy of each item's content into DIR instead, as the\n"
     "             calling user, under its file name, never over another file; the\n"
     "             copy is read back and checked against the item's SHA-256, and the\n"
     "             items stay in the quarantine\n"
     "  --remove   with --to: then delete each item whose copy is checked (the\n"
     "             delete password where one is set); a copy already in DIR with\n"
     "             the item's content counts as its copy\n"},
    {Verb::Export, "export", true,
     "usage: quarantinectl export ID... --to FILE.zip [--password TEXT] [--legacy-zip]\n"
     "\n"
     "Writes the items' content into one new ZIP file, encrypted, each with its\n"
     "details in metadata.json beside it; for handing samples to an analyst. With\n"
     "several items each has a folder of its own in the ZIP, named after its item\n"
     "file. An existing FILE is never overwritten.\n"
     "  --to FILE         the ZIP file to make\n"
     "  --password TEXT   the ZIP's password (default \"infected\")\n"
     "  --legacy-zip      the traditional ZIP encryption, which every unzip tool\n"
     "                    reads (Debian's unzip, Python's zipfile), but which is\n"
     "                    weak; the default AES-256 needs 7-Zip or a libzip tool\n"},
    {Verb::Purge, "purge", true,
     "usage: quarantinectl purge [--older-than AGE] [--max-total SIZE] [--dry-run] [--yes]\n"
     "\n"
     "Deletes the items older than AGE, then the oldest while the rest are larger\n"
     "than SIZE in total. At least one of the two is needed.\n"
     "  --older-than AGE  a number with a unit of s, m, h, d, w or y (seconds,\n"
     "                    minutes, hours, days, weeks, years of 365 days), e.g. 30d\n"
     "                    or 12h; a plain number is days. 0 is every item, and is\n"
     "                    asked about first at a terminal (elsewhere it needs --yes)\n"
     "  --max-total SIZE  e.g. 1G, 500M, 64K or a number of bytes; 0 sets no size\n"
     "                    limit, as retention.maxTotalBytes 0 does\n"
     "  --dry-run         only print what would go; needs no password\n"
     "  --yes             do not ask before purging every item\n"},
    {Verb::Damaged, "damaged", true,
     "usage: quarantinectl damaged [--remove [FILE...]] [--yes]\n"
     "\n"
     "Lists the \".qua\" files of the quarantine folder that are not items (cut\n"
     "short, damaged, or no item file at all), each with the reason; nothing else\n"
     "shows them, and delete does not take them.\n"
     "  --remove [FILE...]  remove the files named, or all of them (which is asked\n"
     "                      about first at a terminal; elsewhere it needs --yes);\n"
     "                      an item is never removed this way\n"
     "  --yes               do not ask\n"},
    {Verb::Watch, "watch", false,
     "usage: quarantinectl watch\n"
     "\n"
     "Prints each event of the host as it comes, one line each with its time, until\n"
     "Ctrl-C. A change of the list says how many items the quarantine holds and\n"
     "what changed. With --json, one JSON object a line, with the \"count\".\n"},
    {Verb::Add, "add", false,
     "usage: quarantinectl add FILE... [--threat NAME] [--quarantine DIR]\n"
     "       quarantinectl add --from-clamd [--quarantine DIR]\n"
     "\n"
     "Moves the files into the quarantine folder as the scanner would (the files\n"
     "are gone from where they were) and prints each new item's id. Works on the\n"
     "folder directly; the host need not run. Exits with 4 when a file could not\n"
     "be quarantined.\n"
     "  --threat NAME     the threat name to record (default \"Manual quarantine\")\n"
     "  --quarantine DIR  the quarantine folder (default: from the settings)\n"
     "  --from-clamd      the command for clamd.conf's VirusEvent: quarantines the\n"
     "                    file named by CLAM_VIRUSEVENT_FILENAME under the threat\n"
     "                    CLAM_VIRUSEVENT_VIRUSNAME; a path through a symbolic link\n"
     "                    is refused\n"},
    {Verb::Scan, "scan", false,
     "usage: quarantinectl scan PATH... [--dry-run] [--exclude GLOB]... [--one-file-system]\n"
     "                         [--max-filesize SIZE] [--quarantine DIR]\n"
     "\n"
     "Scans the files and folder trees with the engine, databases and limits of the\n"
     "quarantine's rescan (the settings' scan.*), on every CPU it may use, and\n"
     "quarantines each file found as add does, under the engine's name for what it\n"
     "found. Prints a line for each file found, not scanned whole or skipped, then a\n"
     "summary; a progress line at a terminal. Symbolic links and special files are\n"
     "neither followed nor scanned: they are skipped. A file the engine could not\n"
     "scan whole (a limit, encryption, a damaged archive) is not scanned, never clean.\n"
     "Works on the folder directly; the host need not run.\n"
     "  --dry-run            report only: nothing is quarantined\n"
     "  --exclude GLOB       leave out what matches: a pattern with a \"/\" is matched\n"
     "                       against the whole path, any other against the name of\n"
     "                       each file and folder (e.g. '*.iso', '/srv/cache/*');\n"
     "                       may be given more than once\n"
     "  --one-file-system    stay on the file system of each PATH\n"
     "  --max-filesize SIZE  scan files up to SIZE (e.g. 100M), also inside archives;\n"
     "                       larger ones are not scanned (default scan.maxFileSize)\n"
     "  --quarantine DIR     the quarantine folder (default: from the settings)\n"
     "With --json: one JSON object a line for each file found, not scanned, skipped\n"
     "or failed (\"kind\"), then one with the \"summary\".\n"
     "Exit codes: 0 nothing found, 1 something found, 2 an error (a file not scanned\n"
     "whole, unreadable or not quarantined, or wrong usage) and nothing found.\n"},
    {Verb::Send, "send", false,
     "usage: quarantinectl send JSON\n"
     "\n"
     "Sends one raw command (a JSON object, on one line) and prints the reply.\n"
     "A missing \"type\" or \"id\" is filled in.\n"},
}};

// What HelpText returns for Verb::None. Its list of commands is written by hand and not built from
// the table, so a change to a verb's options has to be made in both places.
const char* toolHelp = "usage: quarantinectl [OPTIONS] COMMAND [ARGS]\n"
                       "\n"
                       "Talks to the quarantine service of a running bus-host.\n"
                       "\n"
                       "Commands:\n"
                       "  count                          how many items the quarantine holds\n"
                       "  list [--start N] [--end M] [--all] [--ids] [--grep TEXT] [--sort KEY] ...\n"
                       "                                 the items, newest first (default 1 to 50),\n"
                       "                                 filtered and sorted (see list --help)\n"
                       "  show ID...                     all details of items\n"
                       "  delete ID...                   delete items\n"
                       "  delete-all [--keep ID...] [--yes]\n"
                       "                                 delete all items but the kept ones\n"
                       "  rescan ID...                   scan items again\n"
                       "  restore ID... [--to DIR [--remove]]\n"
                       "                                 put items back where they came from, or a\n"
                       "                                 copy into DIR (and delete the items)\n"
                       "  export ID... --to FILE.zip [--password TEXT] [--legacy-zip]\n"
                       "                                 the content in an encrypted ZIP (password\n"
                       "                                 \"infected\")\n"
                       "  purge [--older-than AGE] [--max-total SIZE] [--dry-run] [--yes]\n"
                       "                                 delete old items\n"
                       "  damaged [--remove [FILE...]] [--yes]\n"
                       "                                 the folder's .qua files that are not items\n"
                       "  watch                          print the host's events until Ctrl-C\n"
                       "  add FILE... [--threat NAME] [--quarantine DIR]\n"
                       "                                 quarantine files (works on the folder)\n"
                       "  add --from-clamd               quarantine what clamd's VirusEvent names\n"
                       "  scan PATH... [--dry-run] [--exclude GLOB] [--one-file-system]\n"
                       "       [--max-filesize SIZE]     scan files and folders, quarantine what is\n"
                       "                                 found (works on the folder)\n"
                       "  send JSON                      send one raw command, print the reply\n"
                       "\n"
                       "An ID is the path that `list` shows; or the start of its \".qua\" file name (the\n"
                       "last part of the path, at least 6 characters), or the item's own file name\n"
                       "(FILE NAME in `list`), when only one item matches.\n"
                       "\n"
                       "Options:\n"
                       "  --socket PATH         the host's socket (default: from the settings)\n"
                       "  --settings FILE       the settings file (default: corvisk.json beside this program)\n"
                       "  --password-file FILE  read the password of protected commands from the file's\n"
                       "                        first line; without it you are asked at the terminal\n"
                       "  --json                print results as JSON; a failure as {\"error\", \"exitCode\"}\n"
                       "  --local               show times in the local zone; without it, and always in\n"
                       "                        JSON, times are RFC 3339 in UTC (2027-01-02T10:00:00Z)\n"
                       "  --timeout SECONDS     how long to wait for each answer of the host (default 30;\n"
                       "                        0 waits for ever)\n"
                       "  --version             the program's version\n"
                       "  --help                this text; `quarantinectl COMMAND --help` for one command\n"
                       "\n"
                       "Exit codes: 0 success, 1 the host answered with an error or an item was not in\n"
                       "the quarantine, 2 wrong usage (also an unknown or ambiguous short id), 3 the\n"
                       "host cannot be reached or did not answer in time, 4 add could not quarantine\n"
                       "a file. scan: 0 nothing found, 1 something found, 2 an error.\n";

// Exact, case-sensitive lookup by name. Returns a pointer into the static table, or null for an
// unknown word, which Positional turns into a usage error.
const VerbInfo* FindVerb(const std::string& name)
{
    for (const auto& info : verbs) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// Lookup by enum value for callers that already hold a verb. Verb::None has no row and ends in the
// throw, which is why VerbName, HelpText and IsProtected test for it first.
const VerbInfo& InfoOf(Verb verb)
{
    for (const auto& info : verbs) {
        if (info.verb == verb) {
            return info;
        }
    }
    // A logic_error and not a UsageError, because no user input leads here: a Verb from FindVerb
    // comes out of the table itself.
    throw std::logic_error("unknown command kind");
}

// A whole number with an optional unit suffix; the value and the suffix.
std::pair<double, std::string> NumberAndUnit(const std::string& option, const std::string& text)
{
    // Measures the leading run of digits and dots before anything is converted. A sign or an
    // exponent therefore does not count as part of the number: "-5" has no digits at all, and
    // "1e3" is the number 1 with the unit "e3", which the callers then refuse.
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 || text[digits] == '.')) {
        ++digits;
    }
    double value = 0;
    const auto* first = text.data();
    // from_chars reads with a dot as decimal point whatever the locale is, and is held to the
    // measured run.
    const auto [end, error] = std::from_chars(first, first + digits, value);
    // The test of end catches runs that are only partly a number: for "1.2.3" the conversion stops
    // after "1.2", so end lies before the end of the run. The error code covers a lone "." and a
    // number too large for a double.
    if (digits == 0 || error != std::errc() || end != first + digits) {
        throw UsageError(option + " needs a number with an optional unit, not '" + text + "'");
    }
    // The unit goes back unchecked and in its original case, since ages and sizes have different
    // units. It is empty for a plain number.
    return {value, text.substr(digits)};
}

// The value when it is one of the words, else a usage error that names them.
std::string OneOf(const std::string& option, const std::string& text, std::initializer_list<const char*> words)
{
    // Collects the words passed so far; if none matches, it has become the full list for the
    // message, such as "file, mail, url".
    std::string list;
    for (const char* word : words) {
        if (text == word) {
            return text;
        }
        list += std::string(list.empty() ? "" : ", ") + word;
    }
    throw UsageError(option + " takes one of " + list + ", not '" + text + "'");
}

// Unix seconds by the system clock, the same scale that Rfc3339 returns, so that ages and absolute
// times can be compared with each other.
std::int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads digits at text[at...] as a number of exactly count digits.
bool Digits(const std::string& text, std::size_t& at, std::size_t count, int& value)
{
    // Checked before any character is read, so the loop below can index without a further bounds
    // test.
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        // Compared with the plain ASCII digits, so a sign or a space is refused where
        // from_chars-like leniency would blur the fixed field widths.
        if (c < '0' || c > '9') {
            return false;
        }
        // Builds the number from the left: "2027" gives 2, 20, 202, 2027. The callers ask for at
        // most four digits, so an int is wide enough.
        value = value * 10 + (c - '0');
    }
    // The position moves only on success; after a failure the caller still stands at the start of
    // the field, though value may already have changed.
    at += count;
    return true;
}

// Steps over one character if it is among choices, else leaves the position alone. The result thus
// serves both for required separators and for optional parts such as the fraction.
bool Char(const std::string& text, std::size_t& at, const char* choices)
{
    // strchr also finds the terminating zero of choices, so without the last test a zero byte
    // inside the text would pass as a match.
    if (at < text.size() && std::strchr(choices, text[at]) != nullptr && text[at] != '\0') {
        ++at;
        return true;
    }
    return false;
}

// An RFC 3339 date and time (fractions of a second dropped) as Unix seconds.
std::optional<std::int64_t> Rfc3339(const std::string& text)
{
    // One position runs through all the helper calls below, and || stops at the first that fails,
    // so the order of the calls is the order of the fields in the text.
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, at, 4, year) || !Char(text, at, "-") || !Digits(text, at, 2, month) || !Char(text, at, "-") ||
        !Digits(text, at, 2, day) || !Char(text, at, "Tt ") || !Digits(text, at, 2, hour) || !Char(text, at, ":") ||
        !Digits(text, at, 2, minute) || !Char(text, at, ":") || !Digits(text, at, 2, second)) {
        return std::nullopt;
    }
    // The fraction is optional, but a dot must have at least one digit after it: "10:00:00.5Z"
    // passes, "10:00:00.Z" does not.
    if (Char(text, at, ".")) {
        const std::size_t first = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    int offset = 0;
    if (!Char(text, at, "Zz")) {
        // The sign is looked at before Char steps over it, because Char reports only that one of
        // the two matched, not which.
        const bool minus = at < text.size() && text[at] == '-';
        int offsetHours = 0, offsetMinutes = 0;
        if (!Char(text, at, "+-") || !Digits(text, at, 2, offsetHours) || !Char(text, at, ":") ||
            !Digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // Seconds that the local time is ahead of UTC: "+02:00" gives 7200 and "-05:30" gives
        // -19800.
        offset = (minus ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
    }
    // February has 29 here; the separate leap test below takes the day away again in ordinary
    // years.
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Comparing at with the size refuses anything left over after the zone. The month is tested
    // before it is used as an index into monthDays, so these conditions must keep their order. A
    // second of 60 is let through for leap seconds.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // The fields were checked above, so this is a real calendar date; sys_days counts it in days
    // from 1970-01-01.
    const std::chrono::sys_days date{std::chrono::year(year) / month / day};
    // 2027-01-02T10:00:00Z is day 20820, so 20820 * 86400 + 36000 = 1798884000; with "+02:00" in
    // place of "Z" it is 7200 less, as the offset is subtracted to get to UTC. Unix time has no
    // second 60, so such a second counts as 59. The LL makes the product 64 bits wide.
    return date.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

// A 1-based position: decimal digits only, 1 to 2^32-1.
std::string Position(const std::string& option, const std::string& text)
{
    // The 32-bit type sets the upper limit: from_chars reports a larger number as out of range
    // instead of wrapping it. Zero has to be refused apart, since positions begin at 1.
    std::uint32_t value = 0;
    const auto* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() || end != last ||
        value == 0) {
        throw UsageError(option + " needs a position from 1 to 4294967295, not '" + text + "'");
    }
    // Writes the number out again instead of returning the text, so leading zeros go: "007"
    // becomes "7". Check can then hand the result to stoul without a further test.
    return std::to_string(value);
}

// Whole seconds, 0 to a day.
unsigned Seconds(const std::string& option, const std::string& text)
{
    unsigned value = 0;
    const auto* last = text.data() + text.size();
    // Reading into an unsigned type makes from_chars refuse a minus sign, and a plus sign is not
    // accepted either. Comparing end with last refuses units and fractions such as "30s" or "1.5".
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc() || end != last || value > 86400) {
        throw UsageError(option + " needs whole seconds from 0 to 86400, not '" + text + "'");
    }
    return value;
}

// Holds the state of one pass over the arguments. Run is meant to be called once per object, as
// neither the position nor the flags are set back.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments(arguments) {}

    // The loop advances through next, which Option also moves when it takes a value from the
    // following word. Errors in the words are thrown from inside the loop, so "--help" with an
    // unknown command still fails on the command.
    Invocation Run()
    {
        while (next < arguments.size()) {
            std::string argument = arguments[next++];
            // Only the first "--" is taken away; from there on all words are positional, so files
            // or ids that begin with a dash can be given. A second "--" is itself an argument.
            if (!optionsEnded && argument == "--") {
                optionsEnded = true;
                continue;
            }
            // A lone "-" is too short to be an option and goes to Positional, as does an empty
            // word.
            if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
                Option(argument);
                continue;
            }
            Positional(std::move(argument));
        }
        // A request for help needs no complete command, so "restore --help" must get by the test
        // for ids. --version does so only without a verb, where Check would report a missing
        // command; beside a verb the command is checked as usual.
        if (invocation.help || (invocation.version && invocation.verb == Verb::None)) {
            return invocation;
        }
        Check();
        return invocation;
    }

private:
    // Handles one option and, if it needs one, its value. The general options come first and work
    // before or after the verb; the others are tied to the verb found so far. For options that
    // hold a single value a repeat replaces the earlier one.
    void Option(const std::string& argument)
    {
        std::string name = argument;
        std::optional<std::string> inlineValue;
        // Splits at the first "=", so "--grep=a=b" searches for "a=b". Words with a single dash
        // are not split: "-h=x" stays whole and is unknown.
        if (const auto equals = argument.find('='); equals != std::string::npos && argument.starts_with("--")) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
        }
        // Gives the value after "=" or else takes the next word and moves past it. The next word
        // is taken whatever it looks like, so "--start --all" passes "--all" to Position, which
        // refuses it. It must be called at most once per option, or it would take a second word.
        auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (next >= arguments.size()) {
                throw UsageError(name + " needs a value");
            }
            return arguments[next++];
        };
        // Called by options without a value, so that "--yes=no" is an error and is not read as a
        // plain "--yes".
        auto flag = [&] {
            if (inlineValue) {
                throw UsageError(name + " takes no value");
            }
        };
        // Still Verb::None while no command word has been read: "list --all" works, but "--all
        // list" ends in the unknown option branch.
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
        } else if (name == "--local") {
            flag();
            invocation.global.local = true;
        } else if (name == "--json") {
            flag();
            invocation.global.json = true;
        } else if (name == "--version") {
            flag();
            invocation.version = true;
        } else if (name == "--timeout") {
            invocation.global.timeout = Seconds(name, value());
        } else if (verb == Verb::List && name == "--all") {
            flag();
            invocation.all = true;
        } else if (verb == Verb::List && name == "--ids") {
            flag();
            invocation.idsOnly = true;
        } else if ((verb == Verb::Damaged || verb == Verb::Restore) && name == "--remove") {
            flag();
            // For restore this goes together with --to, which may come later on the line, so Check
            // tests the pair. For damaged it also opens the way for the file names that follow.
            invocation.remove = true;
        } else if ((verb == Verb::DeleteAll || verb == Verb::Purge || verb == Verb::Damaged) && name == "--yes") {
            flag();
            invocation.yes = true;
        } else if ((verb == Verb::Restore || verb == Verb::Export) && name == "--to") {
            invocation.to = value();
        } else if (verb == Verb::Export && name == "--password") {
            invocation.password = value();
        } else if (verb == Verb::Export && name == "--legacy-zip") {
            flag();
            invocation.legacyZip = true;
        } else if (verb == Verb::Purge && name == "--older-than") {
            invocation.olderThanDays = ParseAge(name, value());
        } else if (verb == Verb::Purge && name == "--max-total") {
            invocation.maxTotalBytes = ParseSize(name, value());
        } else if ((verb == Verb::Purge || verb == Verb::Scan) && name == "--dry-run") {
            flag();
            invocation.dryRun = true;
        } else if (verb == Verb::List && name == "--start") {
            invocation.start = Position(name, value());
            // Remembers that a position was given, which the value of start cannot tell, as it may
            // equal the default.
            positioned = true;
        } else if (verb == Verb::List && name == "--end") {
            invocation.end = Position(name, value());
            positioned = true;
        } else if (verb == Verb::DeleteAll && name == "--keep") {
            // Does not call value(), because any number of ids may follow: the flag lets
            // Positional accept them. With "--keep=A B" the inline A is stored here and B arrives
            // through Positional.
            keeping = true;
            if (inlineValue) {
                invocation.ids.push_back(*inlineValue);
            }
        } else if (verb == Verb::List && name == "--grep") {
            invocation.grep = value();
        } else if (verb == Verb::List && (name == "--clean" || name == "--not-clean")) {
            flag();
            const bool clean = name == "--clean";
            // An unset filter, one that wants clean items and one that wants the others are three
            // different states. Repeating the same option does no harm; only the opposite one is
            // refused.
            if (invocation.clean && *invocation.clean != clean) {
                throw UsageError("--clean and --not-clean exclude each other");
            }
            invocation.clean = clean;
        } else if (verb == Verb::List && name == "--type") {
            invocation.type = OneOf(name, value(), {"file", "mail", "url"});
        } else if (verb == Verb::List && name == "--since") {
            // An age is turned into a fixed time here, at parsing, so "7d" means a week before the
            // command line was read.
            invocation.since = ParseTime(name, value(), NowSeconds());
        } else if (verb == Verb::List && name == "--until") {
            invocation.until = ParseTime(name, value(), NowSeconds());
        } else if (verb == Verb::List && name == "--sort") {
            invocation.sort = OneOf(name, value(), {"time", "name", "threat", "size"});
        } else if (verb == Verb::List && name == "--reverse") {
            flag();
            invocation.reverse = true;
        } else if ((verb == Verb::Add || verb == Verb::List) && name == "--threat") {
            // One field with two uses, by verb: the threat name to record for add, the text to
            // look for in list.
            invocation.threat = value();
        } else if (verb == Verb::Add && name == "--from-clamd") {
            flag();
            invocation.fromClamd = true;
        } else if ((verb == Verb::Add || verb == Verb::Scan) && name == "--quarantine") {
            invocation.quarantineDirectory = value();
        } else if (verb == Verb::Scan && name == "--exclude") {
            // Added to a list and not replaced, so that each further --exclude widens what is left
            // out.
            invocation.excludes.push_back(value());
        } else if (verb == Verb::Scan && name == "--one-file-system") {
            flag();
            invocation.oneFileSystem = true;
        } else if (verb == Verb::Scan && name == "--max-filesize") {
            invocation.maxFileSize = ParseSize(name, value());
        } else if (verb == Verb::None) {
            // Told apart from the branch below because there is no verb to name yet; its help hint
            // points to the general text.
            throw UsageError("unknown option '" + name + "' (see quarantinectl --help)");
        } else {
            throw UsageError("unknown option '" + name + "' for " + VerbName(verb) + " (see quarantinectl " +
                             VerbName(verb) + " --help)");
        }
    }

    // Takes a word that is no option. The first becomes the verb and the later ones go where that
    // verb keeps its arguments, in the order given. The word comes by value so that it can be
    // moved into place.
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
        case Verb::Show:
        case Verb::Delete:
        case Verb::Rescan:
        case Verb::Restore:
        case Verb::Export:
            invocation.ids.push_back(std::move(argument));
            return;
        case Verb::DeleteAll:
            // Makes "delete-all X" an error. Someone who writes that may want X deleted or kept,
            // and the command would otherwise delete all but X.
            if (!keeping) {
                throw UsageError("delete-all takes ids only after --keep, not '" + argument + "'");
            }
            invocation.ids.push_back(std::move(argument));
            return;
        case Verb::Add:
        case Verb::Scan:
            invocation.files.push_back(std::move(argument));
            return;
        case Verb::Damaged:
            // --remove must stand before the file names, since this test sees just the options
            // read so far.
            if (!invocation.remove) {
                throw UsageError("damaged takes files only after --remove, not '" + argument + "'");
            }
            invocation.files.push_back(std::move(argument));
            return;
        case Verb::Send:
            // A flag and not a test for an empty text, so an empty argument still counts as the
            // one given. A second word mostly means that the shell split unquoted JSON, hence the
            // hint in the message.
            if (!haveRaw) {
                haveRaw = true;
                invocation.rawCommand = std::move(argument);
                return;
            }
            throw UsageError("send takes one JSON argument; quote the whole command");
        default:
            // Reached by count, list, purge and watch, which work with options or with nothing at
            // all.
            throw UsageError(VerbName(invocation.verb) + " takes no argument '" + argument + "'");
        }
    }

    // Tests what can be judged only when all words are read: missing arguments and options that do
    // not go together. It changes nothing, so the Invocation that Run returns is what the words
    // gave.
    void Check() const
    {
        switch (invocation.verb) {
        case Verb::None:
            throw UsageError("no command given (see quarantinectl --help)");
        case Verb::Show:
        case Verb::Delete:
        case Verb::Rescan:
        case Verb::Restore:
            if (invocation.ids.empty()) {
                throw UsageError(VerbName(invocation.verb) + " needs at least one ID");
            }
            // Option accepts --to and --remove for restore but not for show, delete or rescan, so
            // this test and the next matter to restore alone. An empty folder can come from
            // "--to=".
            if (invocation.to && invocation.to->empty()) {
                throw UsageError("--to needs a folder");
            }
            if (invocation.remove && !invocation.to) {
                throw UsageError("--remove goes with --to DIR (a restore to the original place removes the item)");
            }
            break;
        case Verb::Export:
            if (invocation.ids.empty()) {
                throw UsageError("export needs at least one ID");
            }
            if (!invocation.to || invocation.to->empty()) {
                throw UsageError("export needs --to FILE.zip");
            }
            // "--password=" yields an empty text, which value() passes on unchanged, so it has to
            // be caught here.
            if (invocation.password.empty()) {
                throw UsageError("--password needs a non-empty password");
            }
            break;
        case Verb::Purge:
            if (!invocation.olderThanDays && !invocation.maxTotalBytes) {
                throw UsageError("purge needs --older-than AGE or --max-total SIZE");
            }
            // A total of 0 means no limit, so alone it would leave purge nothing to go by. Beside
            // --older-than it is accepted. The test above has made sure that maxTotalBytes is set
            // when olderThanDays is not, so it can be read here.
            if (!invocation.olderThanDays && *invocation.maxTotalBytes == 0) {
                throw UsageError("--max-total 0 sets no size limit (as retention.maxTotalBytes 0 does); purge "
                                 "needs --older-than AGE or a --max-total above 0");
            }
            break;
        case Verb::DeleteAll:
            // A bare --keep at the end is refused; carried out with an empty list it would spare
            // nothing.
            if (keeping && invocation.ids.empty()) {
                throw UsageError("--keep needs at least one ID");
            }
            break;
        case Verb::Add:
            // With --from-clamd file and threat come from environment variables, so giving either
            // on the command line as well would leave two answers to the same question.
            if (invocation.fromClamd && !invocation.files.empty()) {
                throw UsageError("add --from-clamd takes the file from CLAM_VIRUSEVENT_FILENAME, not from its "
                                 "arguments");
            }
            if (invocation.fromClamd && invocation.threat) {
                throw UsageError("add --from-clamd takes the threat from CLAM_VIRUSEVENT_VIRUSNAME; it takes no "
                                 "--threat");
            }
            if (!invocation.fromClamd && invocation.files.empty()) {
                throw UsageError("add needs at least one FILE");
            }
            break;
        case Verb::Scan:
            if (invocation.files.empty()) {
                throw UsageError("scan needs at least one PATH");
            }
            // ParseSize drops fractions of a byte, so "0.5" arrives as 0 and is refused here along
            // with a plain 0.
            if (invocation.maxFileSize && *invocation.maxFileSize == 0) {
                throw UsageError("--max-filesize needs a size above 0");
            }
            for (const auto& pattern : invocation.excludes) {
                if (pattern.empty()) {
                    throw UsageError("--exclude needs a pattern");
                }
            }
            break;
        case Verb::Send:
            if (!haveRaw) {
                throw UsageError("send needs the command as one JSON argument");
            }
            break;
        case Verb::List:
            // Uses the flag and not the values, so "--all --start 1" is refused too, even though
            // it asks for nothing different.
            if (invocation.all && positioned) {
                throw UsageError("--all lists every item; it takes no --start or --end");
            }
            // The positions are kept as text and must be compared as numbers: as strings "9" would
            // come after "10". A bound that was not given takes part with its default. Equal
            // positions are fine and ask for one item.
            if (std::stoul(invocation.start) > std::stoul(invocation.end)) {
                throw UsageError("--start " + invocation.start + " lies after --end " + invocation.end);
            }
            // Equal times pass, as both ends belong to the range by the help of list.
            if (invocation.since && invocation.until && *invocation.until < *invocation.since) {
                throw UsageError("--until lies before --since");
            }
            break;
        // Count, watch and damaged need no test here: "damaged --remove" without files is a valid
        // way to ask for all of them.
        default:
            break;
        }
    }

    // A reference, so the list must outlive the Parser; ParseCommandLine keeps to this by using a
    // temporary within one expression.
    const std::vector<std::string>& arguments;
    // Index of the next unread word, shared by Run and the value lambda in Option.
    std::size_t next = 0;
    bool optionsEnded = false;
    // Set once --keep was seen and not cleared again, so "--keep A --yes B" keeps both A and B.
    bool keeping = false;
    bool haveRaw = false;
    bool positioned = false; // list: --start or --end given
    Invocation invocation;
};

} // namespace

// The entry point for a whole command line. The list must hold just the arguments, without the
// program's name, as the first word that is no option is looked up as the verb.
Invocation ParseCommandLine(const std::vector<std::string>& arguments)
{
    return Parser(arguments).Run();
}

std::string VerbName(Verb verb)
{
    return verb == Verb::None ? std::string() : InfoOf(verb).name;
}

// The general text for Verb::None, else the text of the one verb, so a caller can pass the verb of
// an Invocation with help set without looking at it first.
std::string HelpText(Verb verb)
{
    return verb == Verb::None ? toolHelp : InfoOf(verb).help;
}

bool IsProtected(Verb verb)
{
    return verb != Verb::None && InfoOf(verb).isProtected;
}

// The current time is a parameter, which gives the same result for the same input and lets a
// caller measure several ages from one moment.
std::int64_t ParseTime(const std::string& option, const std::string& text, std::int64_t now)
{
    // The full time is tried first, as an age can begin with digits too. A date alone,
    // "2027-01-02", is neither: it fails here, and ParseAge reads 2027 with the unit "-01-02" and
    // refuses it.
    if (const auto time = Rfc3339(text)) {
        return *time;
    }
    try {
        // ParseAge gives days, so "7d" becomes now - 604800. Rounding is needed because seconds
        // and minutes are fractions of a day that a double cannot hold exactly; a plain cast could
        // lose a second.
        return now - static_cast<std::int64_t>(std::llround(ParseAge(option, text) * 86400));
    } catch (const UsageError&) {
        // Replaces the message of ParseAge, which knows only ages, by one that names both forms.
        throw UsageError(option + " takes an RFC 3339 time such as 2027-01-02T10:00:00Z or an age with a unit " +
                         "of s, m, h, d, w or y such as 7d, not '" + text + "'");
    }
}

// Returns days as a fraction: "12h" is 0.5, "90m" is 0.0625 and "2w" is 14. Zero is a valid age,
// and a negative one cannot come out, since NumberAndUnit takes no sign.
double ParseAge(const std::string& option, const std::string& text)
{
    const auto [value, unit] = NumberAndUnit(option, text);
    // The units that the help names, and a plain number of days.
    static const std::array<std::pair<const char*, double>, 7> units{
        {{"", 1.0}, {"s", 1.0 / 86400}, {"m", 1.0 / 1440}, {"h", 1.0 / 24}, {"d", 1.0}, {"w", 7.0}, {"y", 365.0}}};
    // The unit has to match exactly and in lower case, so "7D" is refused, unlike the units in
    // ParseSize. The empty unit in the first row makes a plain number count as days.
    for (const auto& [name, days] : units) {
        if (unit == name) {
            return value * days;
        }
    }
    throw UsageError(option +
                     " takes a number with a unit of s, m, h, d, w or y (a plain number is days), such as "
                     "30d or 12h, not '" +
                     text + "'");
}

// Returns whole bytes. K, M, G and T are powers of 1024, with or without "B" or "iB" after them
// and in either case, so "1k", "1KB" and "1KiB" all give 1024.
std::uint64_t ParseSize(const std::string& option, const std::string& text)
{
    auto [value, unit] = NumberAndUnit(option, text);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
    // The longer ending must come first: "gib" cut by "b" alone would leave "gi", which is no
    // known unit. The length test keeps a lone "b" from being cut to nothing; it is accepted
    // further down as plain bytes.
    for (const std::string tail : {"ib", "b"}) {
        if (unit.size() > tail.size() && unit.ends_with(tail)) {
            unit.erase(unit.size() - tail.size());
            break;
        }
    }
    static const std::string prefixes = "kmgt";
    double bytes = value;
    if (unit.size() == 1 && prefixes.find(unit[0]) != std::string::npos) {
        // The place in "kmgt" gives the power: k is 0 and means 2^10, g is 2 and means 2^30. The
        // number may have a fraction, so "1.5K" is 1536.
        bytes = std::ldexp(value, 10 * (1 + static_cast<int>(prefixes.find(unit[0]))));
    } else if (!unit.empty() && unit != "b") {
        throw UsageError(option + " takes a size such as 1G, 500M, 64K or 4096, not '" + text + "'");
    }
    // The limit lies just below 2^53, up to which a double holds whole numbers exactly, and well
    // inside 64 bits, so the cast below cannot overflow. "8000T" still passes, "8192T" is exactly
    // 2^53 and does not.
    if (bytes >= 9.0e15) {
        throw UsageError(option + " is too large: '" + text + "'");
    }
    // The cast cuts off any fraction of a byte, so a value below 1 becomes 0. Callers for whom 0
    // has a meaning of its own test for it themselves, as Check does for purge and scan.
    return static_cast<std::uint64_t>(bytes);
}

} // namespace QuarantineCtl
