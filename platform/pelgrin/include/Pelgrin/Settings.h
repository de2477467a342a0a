#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Pelgrin/ScanLimits.h"

namespace Nimbex::Utilities {

// The product's settings file (JSON, UTF-8). Every member is optional in the
// file; a missing one takes the built-in default. Example:
//   {"quarantineDirectory": "/srv/q", "socketPath": "/run/corvisk/bus.sock",
//    "socketGroup": "corvisk", "logFile": "", "logLevel": 2,
//    "password": {"hashFile": "/etc/corvisk/password", "protectedAreas": [64, 128, 256]},
//    "elevation": {"allowedUser": "corvisk"},
//    "scan": {"maxFileSize": 2147483645, "maxScanSize": 4294967290, "maxRecursion": 17,
//             "maxFiles": 10000, "maxScanTime": 0, "testSignatureOnly": false},
//    "retention": {"maxAgeDays": 0, "maxTotalBytes": 0, "intervalSeconds": 3600},
//    "web": {"port": 8470},
//    "audit": {"file": "", "journal": "auto", "journalSocket": "/run/systemd/journal/socket"}}
// A member that is none of these is refused, so a misspelt key never falls
// back to a default unnoticed. docs/settings.md describes each one.

// Which items the host removes on its own: those older than maxAgeDays, then
// the oldest while all hold more than maxTotalBytes; 0 turns a limit off.
struct RetentionPolicy {
    std::uint32_t maxAgeDays = 0;
    std::uint64_t maxTotalBytes = 0;
    std::uint32_t intervalSeconds = 3600; // between two applications

    bool operator==(const RetentionPolicy&) const = default;
};

// Where the host's audit records go ("audit.*").
struct AuditSettings {
    // "file": a JSON-lines file, besides the journal; empty: only when the
    // journal is not used, and then audit.jsonl beside the quarantine folder.
    std::wstring file;
    // "journal": "auto" (under systemd), "on" or "off".
    std::wstring journal = L"auto";
    // "journalSocket": the journal's native socket.
    std::wstring journalSocket = L"/run/systemd/journal/socket";

    bool operator==(const AuditSettings&) const = default;
};

struct Settings {
    std::wstring dataDirectory;       // default: <working tree>/var
    std::wstring quarantineDirectory; // default: <data>/quarantine
    std::wstring programDirectory;    // default: folder of the running binary
    std::wstring socketPath;          // default: <data>/run/bus.sock
    std::wstring socketGroup;         // a group whose members may connect; empty: none
    std::wstring logFile;             // empty: standard error
    int logLevel = 2;                 // the lowest level written: 0 (all) to 4 (errors only)
    // "password.hash": a hash kept in the settings file itself, as older
    // versions stored it; whoever reads the settings reads it. Empty: none.
    std::wstring passwordHash;
    // "password.hashFile": the file that holds the hash, readable by the host
    // alone. Default: "password" beside the settings file (after following a
    // link to it). Load never reads it; clients need no access to it.
    std::wstring passwordHashFile;
    std::set<unsigned int> protectedAreas{64, 128, 256};
    // Besides root, the one account that a setuid Elevon.exe serves: a user
    // name or a decimal uid (a JSON number in the file is taken as a uid).
    // Empty: root only.
    std::wstring elevationAllowedUser;
    ScanLimits scan;                         // the rescan engine's limits
    unsigned int maxConnectionsPerUser = 32; // the host refuses further connections of one user
    RetentionPolicy retention;
    unsigned int webPort = 8470; // "web.port": the browser page's loopback port
    AuditSettings audit;

    // The built-in defaults for this process.
    static Settings Defaults();
    // Defaults, overridden by what the file holds. A missing file gives the
    // defaults; a malformed one throws std::runtime_error naming the file and the fault.
    static Settings Load(const std::wstring& file);
    // Writes the settings atomically (temporary file, flush, rename), mode 0600.
    void Save(const std::wstring& file) const;
    // The hash in force: the one in passwordHashFile when that file holds
    // one, else passwordHash. A missing or empty file holds none; one that
    // cannot be read, or holds anything but an Argon2id hash, throws
    // std::runtime_error naming it (a host must not run without the
    // password it was given).
    std::wstring ReadPasswordHash() const;
    // Stores the password hash in the hash file that the settings file names
    // (or its default), written atomically. An existing hash file keeps its
    // owner, group and mode, except that others lose their access; a missing
    // one is created 0600. Then a "password.hash" member is removed from the
    // settings file, which otherwise stays as it is (members, owner, group,
    // mode). A malformed settings file, or a hash file whose owner cannot be
    // kept, throws std::runtime_error, and nothing is changed.
    static void SavePasswordHash(const std::wstring& file, const std::wstring& hash);
    // Moves a "password.hash" member out of the settings file into its hash
    // file: written there unless the hash file holds a hash already (that
    // one is in force), then removed from the settings file, as
    // SavePasswordHash does. Gives false, changing nothing, when the settings
    // file holds no such member.
    static bool MovePasswordHash(const std::wstring& file);
};

} // namespace Nimbex::Utilities
