#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

#include "Scanner.h"

// The rescan engine on Windows: the system's antimalware scan interface
// (AMSI), loaded at run time from a library (System32's amsi.dll in the
// product). An engine proves itself when it loads: it must detect the
// standard antivirus test file. One that does not (no antimalware product
// answers the interface, or a stub does, as under Wine) is no engine: every
// scan throws, so no rescan changes an item on its word.
namespace Nimbex::Utilities::Scanner {

class AmsiEngine {
public:
    // chunkSize: bytes given to the interface at a time; consecutive chunks
    // overlap by Overlap bytes, so that a pattern across a border is seen.
    explicit AmsiEngine(const std::wstring& library, std::size_t chunkSize = DefaultChunk);
    ~AmsiEngine();
    AmsiEngine(const AmsiEngine&) = delete;
    AmsiEngine& operator=(const AmsiEngine&) = delete;

    // Empty when the engine works, else why it does not.
    const std::string& Fault() const { return fault; }
    // Thread-safe. Throws std::runtime_error when the engine does not work,
    // a read fails or the interface refuses a scan.
    Verdict Scan(std::uint64_t size, const ReadAt& read, const ScanLimits& limits) const;

    static constexpr std::size_t DefaultChunk = 4 << 20;
    static constexpr std::size_t Overlap = 64 << 10;

private:
    // The interface's declarations (amsi.h is not in every SDK).
    using Context = struct AmsiContext*;
    using Session = struct AmsiSession*;
    using Initialize = HRESULT(WINAPI*)(LPCWSTR, Context*);
    using Uninitialize = void(WINAPI*)(Context);
    using OpenSession = HRESULT(WINAPI*)(Context, Session*);
    using CloseSession = void(WINAPI*)(Context, Session);
    using ScanBuffer = HRESULT(WINAPI*)(Context, PVOID, ULONG, LPCWSTR, Session, int*);

    // The interface's answer for one buffer, as AMSI_RESULT: 0 clean, 1 not
    // detected, 0x4000 to 0x4fff blocked by the administrator, from 32768 malware.
    bool ScanOne(Session session, const std::uint8_t* data, std::size_t size, int& result) const;

    HMODULE module = nullptr;
    Context context = nullptr;
    Uninitialize uninitialize = nullptr;
    OpenSession openSession = nullptr;
    CloseSession closeSession = nullptr;
    ScanBuffer scanBuffer = nullptr;
    std::size_t chunkSize;
    std::string fault;
};

} // namespace Nimbex::Utilities::Scanner
