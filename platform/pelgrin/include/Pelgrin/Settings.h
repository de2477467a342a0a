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
//    "password": {"hash": "$argon2id$...", "protectedAreas": [64, 128, 256]},
//    "elevation": {"allowedUser": "corvisk"},
//    "scan": {"maxFileSize": 2147483645, "maxScanSize": 4294967290, "maxRecursion": 17,
//             "maxFiles": 10000, "maxScanTime": 0, "testSignatureOnly": false},
//    "retention": {"maxAgeDays": 0, "maxTotalBytes": 0, "intervalSeconds": 3600},
//    "web": {"port": 8470}}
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

struct Settings {
    std::wstring dataDirectory;       // default: <working tree>/var
    std::wstring quarantineDirectory; // default: <data>/quarantine
    std::wstring programDirectory;    // default: folder of the running binary
    std::wstring socketPath;          // default: <data>/run/bus.sock
    std::wstring socketGroup;         // a group whose members may connect; empty: none
    std::wstring logFile;             // empty: standard error
    int logLevel = 2;                 // the lowest level written: 0 (all) to 4 (errors only)
    std::wstring passwordHash;        // empty: no password
    std::set<unsigned int> protectedAreas{64, 128, 256};
    // Besides root, the one account that a setuid Elevon.exe serves: a user
    // name or a decimal uid (a JSON number in the file is taken as a uid).
    // Empty: root only.
    std::wstring elevationAllowedUser;
    ScanLimits scan;                         // the rescan engine's limits
    unsigned int maxConnectionsPerUser = 32; // the host refuses further connections of one user
    RetentionPolicy retention;
    unsigned int webPort = 8470; // "web.port": the browser page's loopback port

    // The built-in defaults for this process.
    static Settings Defaults();
    // Defaults, overridden by what the file holds. A missing file gives the
    // defaults; a malformed one throws std::runtime_error naming the file and the fault.
    static Settings Load(const std::wstring& file);
    // Writes the settings atomically (temporary file, flush, rename), mode 0600.
    void Save(const std::wstring& file) const;
    // Stores the password hash in the file and leaves every other member as
    // it stands there (so defaults that depend on the working directory are
    // not pinned). The file keeps its owner, group and mode, except that
    // others lose their access to it, since it holds the hash. A missing file
    // is created 0600; a malformed one, or one whose owner cannot be kept,
    // throws std::runtime_error and is left as it is.
    static void SavePasswordHash(const std::wstring& file, const std::wstring& hash);
};

} // namespace Nimbex::Utilities
