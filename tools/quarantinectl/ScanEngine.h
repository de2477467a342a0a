#pragma once

#include <cstdint>
#include <string>

#include "Pelgrin/ScanLimits.h"

namespace QuarantineCtl {

// The file name of the module that holds the scan engine, beside the
// program. Only scan needs the engine and the libraries under it, so the
// other commands start without mapping them.
inline constexpr const char* scanModuleName = "libQuarantineCtlScan.so";

// What the engine made of one file.
enum class ScanOutcome {
    Clean,      // scanned whole, nothing found
    Infected,   // text: the engine's name for what it found
    Incomplete, // text: why some of it was not scanned; not known to be clean
    Failed,     // text: why the scan failed
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Failed;
    std::string text;
};

// The rescan's engine, loaded from the module with the limits. One object
// serves every scanning thread.
class ScanEngine {
public:
    // Loads the module and the engine with its databases. Throws
    // std::runtime_error with the reason when either cannot be loaded.
    explicit ScanEngine(const Nimbex::Utilities::ScanLimits& limits);

    // The databases the engine loaded, short ("daily 27512, main 62", or
    // "test signatures only").
    const std::string& Databases() const { return databases; }

    // Scans the regular file open at fd, of size bytes, through the
    // descriptor. Thread-safe; never throws (a failure is a result).
    ScanResult Scan(int fd, std::uint64_t size) const;

private:
    Nimbex::Utilities::ScanLimits limits;
    std::string databases;
};

} // namespace QuarantineCtl

// The module's entry points, looked up by these names. No exception leaves
// them, since the program and the module may each carry a C++ runtime of
// their own: texts go to text (which must not throw) while they are valid.
// Load gives false when the engine cannot be loaded (text: why), else true
// (text: the databases). Scan gives a ScanOutcome as int.
extern "C" bool QuarantineCtlScanLoad(const Nimbex::Utilities::ScanLimits* limits,
                                      void (*text)(void* context, const char* text), void* context);
extern "C" int QuarantineCtlScanFile(const Nimbex::Utilities::ScanLimits* limits, int fd, std::uint64_t size,
                                     void (*text)(void* context, const char* text), void* context);
