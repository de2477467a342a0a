// A stand-in for the system's amsi.dll with the same five functions. Built
// twice: one that detects the standard test file and a marker of the tests
// (FAKE_AMSI_DETECTS), one that detects nothing, as Wine's does. It counts
// open sessions and keeps the largest buffer it was given.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string_view>

namespace {

std::atomic<long> sessions{0};
std::atomic<unsigned long> largest{0};
int context = 0;

[[maybe_unused]] bool Holds(const char* data, ULONG size, std::string_view pattern)
{
    return std::string_view(data, size).find(pattern) != std::string_view::npos;
}

} // namespace

extern "C" {

__declspec(dllexport) HRESULT WINAPI AmsiInitialize(LPCWSTR, void** out)
{
    *out = &context;
    return S_OK;
}

__declspec(dllexport) void WINAPI AmsiUninitialize(void*) {}

__declspec(dllexport) HRESULT WINAPI AmsiOpenSession(void*, void** session)
{
    ++sessions;
    *session = &context;
    return S_OK;
}

__declspec(dllexport) void WINAPI AmsiCloseSession(void*, void*)
{
    --sessions;
}

__declspec(dllexport) HRESULT WINAPI AmsiScanBuffer(void* ctx, void* buffer, ULONG size, LPCWSTR, void*, int* result)
{
    if (ctx != &context || buffer == nullptr || result == nullptr)
        return E_INVALIDARG;
    unsigned long seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    const auto* data = static_cast<const char*>(buffer);
#ifdef FAKE_AMSI_DETECTS
    *result = Holds(data, size, "STANDARD-ANTIVIRUS-TEST-FILE") || Holds(data, size, "corvisk fake threat") ? 32768 : 1;
#else
    (void)data;
    *result = 1;
#endif
    return S_OK;
}

__declspec(dllexport) long WINAPI FakeAmsiSessions()
{
    return sessions.load();
}

__declspec(dllexport) unsigned long WINAPI FakeAmsiLargestBuffer()
{
    return largest.load();
}

} // extern "C"
