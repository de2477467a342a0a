#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Pelgrin/ScanLimits.h"

// The narrow wrapper over libclamav: one engine per set of limits for the
// process, loaded on first use from the product's own signature folder and
// the system's database folder, shared by all callers. Scans are thread-safe.
namespace Nimbex::Utilities::Scanner {

enum class Outcome {
    Clean,      // the engine saw all of the content and found nothing
    Infected,   // the engine found a threat
    Incomplete, // some content was not scanned (a limit, an encrypted part): not known to be clean
};

struct Verdict {
    Outcome outcome = Outcome::Clean;
    std::string name; // the threat found, or what kept the scan from completing
};

// Fills out with up to size bytes of content at offset; fewer only at the end.
// May throw; the scan then fails with that error.
using ReadAt = std::function<std::size_t(std::uint8_t* out, std::size_t size, std::uint64_t offset)>;

// Scans size bytes of content that the engine reads through read, in pieces,
// at any offsets; nothing is copied whole into memory. Throws
// std::runtime_error when the engine could not be loaded, read failed or
// the scan failed.
Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits);

// The version of the virus database that the engine for these limits loaded
// (the engine's own CL_ENGINE_DB_VERSION); 0 when none of its databases has
// one or the engine could not be loaded.
std::uint32_t DatabaseVersion(const ScanLimits& limits);

// The folders the engine loads from, in order (existing ones only).
std::string OwnSignatureDirectory();

} // namespace Nimbex::Utilities::Scanner
