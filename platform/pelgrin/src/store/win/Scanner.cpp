// The rescan engine on Windows: the system's antimalware scan interface from
// System32 (see AmsiEngine.h), loaded once for the process on first use.

#include "Scanner.h"

#include <memory>
#include <mutex>
#include <string>

#include "AmsiEngine.h"
#include "Pelgrin/ScanLimits.h"

namespace Nimbex::Utilities::Scanner {

namespace {

std::wstring SystemLibrary(const wchar_t* name)
{
    wchar_t folder[MAX_PATH + 1];
    const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (size == 0 || size > MAX_PATH) {
        return name;
    }
    return std::wstring(folder, size) + L"\\" + name;
}

const AmsiEngine& Engine()
{
    // Loaded by its full path: never a library of the same name elsewhere.
    static const auto engine = std::make_unique<AmsiEngine>(SystemLibrary(L"amsi.dll"));
    return *engine;
}

} // namespace

std::string OwnSignatureDirectory()
{
    // The system's engine brings its own signatures.
    return {};
}

Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits, int /*folder*/)
{
    // The interface scans the content from memory, chunk by chunk: no copy.
    return Engine().Scan(size, read, limits);
}

std::uint32_t DatabaseVersion(const ScanLimits&)
{
    // The interface tells no version of the engine's signatures.
    return 0;
}

} // namespace Nimbex::Utilities::Scanner

namespace Nimbex::Utilities {

ScanDatabases InstalledScanDatabases()
{
    ScanDatabases databases;
    const std::string& fault = Scanner::Engine().Fault();
    databases.virusDatabase = fault.empty();
    databases.version = "AMSI";
    databases.files.push_back(fault.empty() ? "the system's antimalware scan interface" : fault);
    return databases;
}

} // namespace Nimbex::Utilities
