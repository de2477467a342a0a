// Loads the scan engine on first use; see ScanEngine.h.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "ScanEngine.h"
#include "Session.h"

namespace QuarantineCtl {
namespace {

void* Module()
{
    // By its full path beside the program: no search path is asked, and a
    // sanitizer runtime that stands in for dlopen has no run path of ours.
    static const std::string path = ProgramDirectory() + "/" + scanModuleName;
    static void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("cannot load the scan engine ") + path + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    return module;
}

template <typename Function> Function EntryPoint(const char* name)
{
    const auto function = reinterpret_cast<Function>(::dlsym(Module(), name));
    if (function == nullptr) {
        throw std::runtime_error(std::string("the scan engine ") + scanModuleName + " has no entry point " + name);
    }
    return function;
}

// Copies a text of the module into this program's own string while the
// module still holds it.
void Keep(void* context, const char* text) noexcept
{
    try {
        *static_cast<std::string*>(context) = text != nullptr ? text : "";
    } catch (...) {
    }
}

} // namespace

ScanEngine::ScanEngine(const Nimbex::Utilities::ScanLimits& limits) : limits(limits)
{
    static const auto load = EntryPoint<decltype(&QuarantineCtlScanLoad)>("QuarantineCtlScanLoad");
    std::string text;
    if (!load(&this->limits, Keep, &text)) {
        throw std::runtime_error(text);
    }
    databases = text;
}

ScanResult ScanEngine::Scan(int fd, std::uint64_t size) const
{
    // Looked up by the constructor already; the lookup cannot fail here.
    static const auto scan = EntryPoint<decltype(&QuarantineCtlScanFile)>("QuarantineCtlScanFile");
    ScanResult result;
    const int outcome = scan(&limits, fd, size, Keep, &result.text);
    switch (outcome) {
    case static_cast<int>(ScanOutcome::Clean):
    case static_cast<int>(ScanOutcome::Infected):
    case static_cast<int>(ScanOutcome::Incomplete):
        result.outcome = static_cast<ScanOutcome>(outcome);
        break;
    default:
        result.outcome = ScanOutcome::Failed;
        break;
    }
    return result;
}

} // namespace QuarantineCtl
