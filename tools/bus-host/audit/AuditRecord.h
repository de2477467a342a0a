#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace BusHost::Audit {

// One audit record: who ran which command on which items, and how it ended.
// Every text is UTF-8.
struct Record {
    // Records list this many item ids at most; `count` tells how many there were.
    static constexpr std::size_t MaxListedItems = 10;
    // A text from a client (an id, a command id, a reason that quotes one)
    // is cut to this many bytes, so that no client can make a record large
    // (a command line may hold 1 MiB); a cut text ends in "...".
    static constexpr std::size_t MaxTextBytes = 4096;

    std::chrono::system_clock::time_point time;
    std::string action;    // "delete", "deleteall", "rescan", "restore", "purge", "retention", "read"
    std::string command;   // the bus command, e.g. "quarantine.delete"; "retention" for the host's own
    std::string commandId; // the command's id as the client sent it (empty for retention)
    uid_t uid = 0;
    std::string user; // the uid's account name; empty when it has none
    pid_t pid = 0;
    std::vector<std::string> items; // the first MaxListedItems ids
    std::uint64_t count = 0;        // the items the command named (or planned)
    std::string outcome;            // "success", "failure" or "refused" (a password)
    std::string reason;             // why it failed or was refused; empty on success
    // Further facts of the action (e.g. "via", "offset", "dryRun"): name and
    // value (text, number or boolean), in the order given. Names are lower
    // camel case.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> details;
    // The rescan's verdicts of the listed items, as the items keep them:
    // "<result> <id>[ <detection name, or why the scan failed>]"; result
    // "unknown" when the item holds no record of this rescan, "missing" when
    // it is no item (any more).
    std::vector<std::string> verdicts;

    // Adds an id to the listed ones (up to the limit, cut to MaxTextBytes)
    // and counts it.
    void AddItem(const std::string& id);
};

// The text cut to Record::MaxTextBytes (at a character's start) with "..."
// after it; a shorter one as it is.
std::string Clipped(const std::string& text);

// The journal's MESSAGE_ID of a record: one per action, and one for every
// refused password whatever the command (32 lower-case hex digits).
const char* MessageId(const Record& record);

// The record as one JSON object on one line, without the line end.
std::string JsonLine(const Record& record);

// The record as journal fields (KEY, value), in order; a key may repeat
// (CORVISK_ITEMS, CORVISK_VERDICT).
std::vector<std::pair<std::string, std::string>> JournalFields(const Record& record);

// The account name of a uid (empty when none).
std::string UserName(uid_t uid);

} // namespace BusHost::Audit
