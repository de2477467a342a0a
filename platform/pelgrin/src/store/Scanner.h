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
    std::string name;     // the threat found, or what kept the scan from completing
    std::string database; // the databases the verdict was made with (see ScanDatabases::version)
};

// Fills out with up to size bytes of content at offset; fewer only at the end.
// May throw; the scan then fails with that error.
using ReadAt = std::function<std::size_t(std::uint8_t* out, std::size_t size, std::uint64_t offset)>;

// Scans size bytes of content that read gives, in order from the start.
// The engine reads the content from a copy in an unnamed file in folder (an
// open folder that only this account can reach, on a disk: the copy never
// has a name, and goes when the scan ends). Memory use does not depend on
// the size. Throws std::runtime_error when the engine could not be loaded,
// read failed, the copy could not be written or the scan failed.
Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits, int folder);

// Scans the regular file open for reading at fd (size bytes, as fstat gave
// them) in place: the engine reads it through the descriptor, and the same
// rules decide the verdict. Thread-safe. Throws std::runtime_error when the
// engine could not be loaded or the scan failed.
Verdict ScanDescriptor(int fd, std::uint64_t size, const ScanLimits& limits);

// Loads the engine for these limits now, rather than at the first scan.
// Throws std::runtime_error with the reason when it cannot be loaded.
void Load(const ScanLimits& limits);

// The version of the virus database that the engine for these limits loaded
// (the engine's own CL_ENGINE_DB_VERSION); 0 when none of its databases has
// one or the engine could not be loaded.
std::uint32_t DatabaseVersion(const ScanLimits& limits);

// The folders the engine loads from, in order (existing ones only).
std::string OwnSignatureDirectory();

} // namespace Nimbex::Utilities::Scanner
