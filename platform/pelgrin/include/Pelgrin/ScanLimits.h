#pragma once

#include <compare>
#include <cstdint>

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

    auto operator<=>(const ScanLimits&) const = default;
};

} // namespace Nimbex::Utilities
