#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace Nimbex::Utilities {

// How much the rescan engine may look at in one item. Content beyond a limit
// is not scanned, and an item with unscanned content is never marked clean:
// its rescan fails instead. The defaults cover every item the engine can scan
// whole; settings may lower them.
struct ScanLimits {
    // The largest single file the engine scans (2 GiB less 3 bytes); a larger
    // setting scans no more.
    static constexpr std::uint64_t EngineMaxFileSize = 2147483645;

    std::uint64_t maxFileSize = EngineMaxFileSize;     // bytes of one item or of one file found inside it
    std::uint64_t maxScanSize = 2 * EngineMaxFileSize; // bytes scanned for one item, unpacked members included
    std::uint32_t maxRecursion = 17;                   // nesting of archives and documents
    std::uint32_t maxFiles = 10000;                    // files found inside one item
    std::uint32_t maxScanTime = 0;                     // milliseconds per item; 0: no limit
    // Without a virus database (only the product's own test signatures) a
    // scan that finds nothing proves nothing, and no item is marked clean;
    // true accepts the test signatures alone (demos and tests).
    bool testSignatureOnly = false;

    auto operator<=>(const ScanLimits&) const = default;
};

// The signature databases the rescan engine loads, read from their headers
// without loading the engine. In Pelgrin, beside the engine (not in
// PelgrinCore).
struct ScanDatabases {
    std::vector<std::string> files; // one line per database file: name, version, signatures, date
    bool virusDatabase = false;     // any beyond the product's own test signatures
    std::string version;            // short, for records: "daily 27512, main 62, bytecode 335"
};

ScanDatabases InstalledScanDatabases();

} // namespace Nimbex::Utilities
