// The rescan engine over the antimalware scan interface (see AmsiEngine.h).

#include "AmsiEngine.h"

#include <objbase.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace Nimbex::Utilities::Scanner {

namespace {

constexpr int ResultNotDetected = 1;
constexpr int ResultBlockedFirst = 0x4000;
constexpr int ResultBlockedLast = 0x4fff;
constexpr int ResultDetected = 32768;

// The standard antivirus test file, put together at run time so that no
// file of the product holds it whole (it would be detected itself).
std::string StandardTestFile()
{
    std::string tail = "*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$";
    std::reverse(tail.begin(), tail.end());
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}") + tail;
}

// The interface is a COM one: the calling thread joins the process's
// multithreaded apartment once.
void JoinApartment()
{
    thread_local const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)joined;
}

template <class Function> Function Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

} // namespace

AmsiEngine::AmsiEngine(const std::wstring& library, std::size_t chunkSize) : chunkSize(std::max(chunkSize, 2 * Overlap))
{
    JoinApartment();
    module = ::LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        fault = "the system's scan interface cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
        return;
    }
    const auto initialize = Entry<Initialize>(module, "AmsiInitialize");
    uninitialize = Entry<Uninitialize>(module, "AmsiUninitialize");
    openSession = Entry<OpenSession>(module, "AmsiOpenSession");
    closeSession = Entry<CloseSession>(module, "AmsiCloseSession");
    scanBuffer = Entry<ScanBuffer>(module, "AmsiScanBuffer");
    if (!initialize || !uninitialize || !openSession || !closeSession || !scanBuffer) {
        fault = "the system's scan interface lacks a function";
        return;
    }
    if (FAILED(initialize(L"Corvisk", &context)) || context == nullptr) {
        context = nullptr;
        fault = "the system's scan interface does not start";
        return;
    }
    // The proof: a working engine detects the standard test file.
    std::string test = StandardTestFile();
    Session session = nullptr;
    int result = ResultNotDetected;
    const bool opened = SUCCEEDED(openSession(context, &session));
    const bool scanned =
        opened && ScanOne(session, reinterpret_cast<const std::uint8_t*>(test.data()), test.size(), result);
    if (opened) {
        closeSession(context, session);
    }
    if (!scanned) {
        fault = "the system's scan interface refuses to scan";
    } else if (result < ResultDetected) {
        fault = "no antimalware engine answers the system's scan interface: it does not detect the standard test file";
    }
}

AmsiEngine::~AmsiEngine()
{
    if (context != nullptr) {
        uninitialize(context);
    }
    if (module != nullptr) {
        ::FreeLibrary(module);
    }
}

bool AmsiEngine::ScanOne(Session session, const std::uint8_t* data, std::size_t size, int& result) const
{
    // The interface takes a writable pointer but does not write through it.
    return SUCCEEDED(scanBuffer(context, const_cast<std::uint8_t*>(data), static_cast<ULONG>(size), L"quarantine item",
                                session, &result));
}

Verdict AmsiEngine::Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits) const
{
    if (!fault.empty()) {
        throw std::runtime_error(fault);
    }
    JoinApartment();
    Verdict verdict;
    verdict.database = "AMSI";
    const std::uint64_t limit = std::min(limits.maxFileSize, limits.maxScanSize);
    const std::uint64_t scanned = std::min(size, limit);

    Session session = nullptr;
    if (FAILED(openSession(context, &session))) {
        throw std::runtime_error("the system's scan interface does not open a session");
    }
    struct Closer {
        const AmsiEngine& engine;
        Session session;
        ~Closer() { engine.closeSession(engine.context, session); }
    } closer{*this, session};

    // Chunks that overlap: the last Overlap bytes of one open the next.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, scanned)));
    std::uint64_t offset = 0;
    std::size_t kept = 0;
    while (offset < scanned) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - kept, scanned - offset));
        const std::size_t got = read(buffer.data() + kept, want, offset);
        if (got != want) {
            throw std::runtime_error("the item's content ended early");
        }
        offset += got;
        const std::size_t filled = kept + got;
        int result = ResultNotDetected;
        if (!ScanOne(session, buffer.data(), filled, result)) {
            throw std::runtime_error("the system's scan interface refused a scan");
        }
        if (result >= ResultDetected) {
            verdict.outcome = Outcome::Infected;
            verdict.name = "detected by the system's antimalware engine";
            return verdict;
        }
        if (result >= ResultBlockedFirst && result <= ResultBlockedLast) {
            verdict.outcome = Outcome::Incomplete;
            verdict.name = "the administrator's policy blocks the scan of this content";
            return verdict;
        }
        kept = std::min(Overlap, filled);
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(filled - kept),
                  buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
    }
    if (scanned < size) {
        verdict.outcome = Outcome::Incomplete;
        verdict.name = "the item is larger than the scan limit";
    }
    return verdict;
}

} // namespace Nimbex::Utilities::Scanner
