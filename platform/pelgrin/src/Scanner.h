#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The narrow wrapper over libclamav: one engine for the process, loaded on
// first use from the product's own signature folder and the system's
// database folder, shared by all callers. Scans are thread-safe.
namespace Nimbex::Utilities::Scanner {

struct Verdict {
    bool infected = false;
    std::string threatName;
};

// Scans the bytes in memory. Throws std::runtime_error when the engine could
// not be loaded or the scan failed.
Verdict ScanMemory(const std::uint8_t* data, std::size_t size);

// The folders the engine loads from, in order (existing ones only).
std::string OwnSignatureDirectory();

} // namespace Nimbex::Utilities::Scanner
