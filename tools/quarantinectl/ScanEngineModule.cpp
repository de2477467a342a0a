// The module of the scan engine: the store's own engine (Scanner.cpp, linked
// into this module from Pelgrin's archive) behind two C entry points; see
// ScanEngine.h.
#include <exception>

#include "ScanEngine.h"
#include "Scanner.h"

namespace {

namespace Scanner = Nimbex::Utilities::Scanner;

// Being noexcept, it ends the program if the callback throws, rather than letting an exception
// cross into the other side.
void Tell(void (*text)(void*, const char*), void* context, const char* what) noexcept
{
    text(context, what);
}

} // namespace

// The limits must not be null. The databases are asked for only after the load has succeeded; any
// exception becomes a text and false.
extern "C" __attribute__((visibility("default"))) bool
QuarantineCtlScanLoad(const Nimbex::Utilities::ScanLimits* limits, void (*text)(void* context, const char* text),
                      void* context)
{
    try {
        Scanner::Load(*limits);
        Tell(text, context, Nimbex::Utilities::InstalledScanDatabases().version.c_str());
        return true;
    } catch (const std::exception& error) {
        Tell(text, context, error.what());
    } catch (...) {
        Tell(text, context, "the scan engine failed to load");
    }
    return false;
}

extern "C" __attribute__((visibility("default"))) int
QuarantineCtlScanFile(const Nimbex::Utilities::ScanLimits* limits, int fd, std::uint64_t size,
                      void (*text)(void* context, const char* text), void* context)
{
    using QuarantineCtl::ScanOutcome;
    try {
        const Scanner::Verdict verdict = Scanner::ScanDescriptor(fd, size, *limits);
        // The name is passed on for each verdict, before the outcome is looked at.
        Tell(text, context, verdict.name.c_str());
        // Maps the outcomes by name, so the two enums need not share their numbers. A value
        // outside the three leaves the switch, and the text sent then comes second: a receiver
        // that overwrites, as Keep does, ends up with that one.
        switch (verdict.outcome) {
        case Scanner::Outcome::Clean:
            return static_cast<int>(ScanOutcome::Clean);
        case Scanner::Outcome::Infected:
            return static_cast<int>(ScanOutcome::Infected);
        case Scanner::Outcome::Incomplete:
            return static_cast<int>(ScanOutcome::Incomplete);
        }
        Tell(text, context, "the engine gave an unknown verdict");
    } catch (const std::exception& error) {
        Tell(text, context, error.what());
    } catch (...) {
        Tell(text, context, "the scan failed");
    }
    // Reached after an exception or an unknown verdict, so neither can pass for clean.
    return static_cast<int>(ScanOutcome::Failed);
}
