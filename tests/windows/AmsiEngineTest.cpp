// The Windows rescan engine over the antimalware scan interface: the system's
// own amsi.dll (under Wine a stub that detects nothing, so no engine), and a
// stand-in that detects, for what the engine makes of the answers.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AmsiEngine.h"

namespace scan = Nimbex::Utilities::Scanner;
using Nimbex::Utilities::ScanLimits;

namespace {

std::wstring Beside(const wchar_t* name)
{
    wchar_t self[MAX_PATH + 1];
    const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring path(self, size);
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// Gives a full path, so that the loader takes the system's copy and does not search the program's
// folder first.
std::wstring System32(const wchar_t* name)
{
    wchar_t folder[MAX_PATH + 1];
    const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    return std::wstring(folder, size) + L"\\" + name;
}

// The reader keeps a reference to the content, not a copy. The vector must outlive every call of
// the reader, so pass a named variable, not a temporary.
scan::ReadAt ReaderOf(const std::vector<std::uint8_t>& content)
{
    return [&content](std::uint8_t* out, std::size_t size, std::uint64_t offset) -> std::size_t {
        if (offset >= content.size())
            return 0;
        // The subtraction cannot wrap, because an offset at or past the end has already returned
        // 0. With 1000 bytes, a request for 100 at offset 990 gives 10.
        const std::size_t n = std::min<std::size_t>(size, content.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, content.data() + offset, n);
        return n;
    };
}

std::vector<std::uint8_t> Content(std::size_t size, std::size_t markerAt = std::string::npos)
{
    std::vector<std::uint8_t> content(size, 'a');
    const std::string marker = "corvisk fake threat";
    if (markerAt != std::string::npos)
        std::copy(marker.begin(), marker.end(), content.begin() + static_cast<std::ptrdiff_t>(markerAt));
    return content;
}

// Calls an export that takes no arguments. GetModuleHandleW finds a module only if it is already
// loaded and adds no reference to it, so the engine that loaded the library must still be alive at
// the call.
template <class Result> Result Call(const wchar_t* library, const char* name)
{
    const HMODULE module = ::GetModuleHandleW(library);
    return reinterpret_cast<Result(WINAPI*)()>(reinterpret_cast<void*>(::GetProcAddress(module, name)))();
}

} // namespace

TEST(AmsiEngine, AnEngineThatMissesTheStandardTestFileIsNoEngine)
{
    // The system's own interface: under Wine it answers "not detected" for
    // everything. Where a real engine answers, this test has nothing to show.
    {
        scan::AmsiEngine system(System32(L"amsi.dll"));
        if (system.Fault().empty())
            GTEST_SKIP() << "an antimalware engine answers the system's scan interface here";
        const auto content = Content(100);
        EXPECT_THROW(system.Scan(content.size(), ReaderOf(content), ScanLimits{}), std::runtime_error);
    }
    // The same with the stand-in that detects nothing, and with no library at all.
    for (const wchar_t* library : {L"fake_amsi_blind.dll", L"no_such_amsi.dll"}) {
        scan::AmsiEngine engine(Beside(library));
        EXPECT_FALSE(engine.Fault().empty());
        // This content does hold the marker. An engine with a fault must throw here, since a clean
        // verdict would hide that nothing was really examined.
        const auto content = Content(100, 10);
        EXPECT_THROW(engine.Scan(content.size(), ReaderOf(content), ScanLimits{}), std::runtime_error);
    }
}

TEST(AmsiEngine, VerdictsOfAWorkingEngine)
{
    // The chunk is made small through the constructor, so that a few chunks of content reach each
    // boundary. All sizes and marker places below are computed from it and move with it.
    constexpr std::size_t chunk = 2 * scan::AmsiEngine::Overlap;
    scan::AmsiEngine engine(Beside(L"fake_amsi.dll"), chunk);
    ASSERT_EQ(engine.Fault(), "");
    ScanLimits small;
    small.maxScanSize = 5 * chunk;
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t markerAt;
        scan::Outcome outcome;
    } cases[] = {
        {"empty", 0, std::string::npos, scan::Outcome::Clean},
        {"clean, several chunks", 4 * chunk + 17, std::string::npos, scan::Outcome::Clean},
        {"threat in the first chunk", 3 * chunk, 5, scan::Outcome::Infected},
        {"threat across a chunk's end", 3 * chunk, chunk - 7, scan::Outcome::Infected},
        {"threat at the very end", 3 * chunk, 3 * chunk - 19, scan::Outcome::Infected},
        {"larger than the limit", 6 * chunk, std::string::npos, scan::Outcome::Incomplete},
        {"threat beyond the limit", 6 * chunk, 5 * chunk + 100, scan::Outcome::Incomplete},
    };
    for (const auto& c : cases) {
        const auto content = Content(c.size, c.markerAt);
        const scan::Verdict verdict = engine.Scan(content.size(), ReaderOf(content), small);
        EXPECT_EQ(verdict.outcome, c.outcome) << c.what;
        // A name comes with an infected and with an incomplete verdict alike, so a non-empty name
        // alone does not mean that a threat was found.
        EXPECT_EQ(verdict.name.empty(), c.outcome == scan::Outcome::Clean) << c.what;
    }
    // Memory stays within one chunk whatever the size; every session closed.
    EXPECT_LE(Call<unsigned long>(L"fake_amsi.dll", "FakeAmsiLargestBuffer"), chunk);
    EXPECT_EQ(Call<long>(L"fake_amsi.dll", "FakeAmsiSessions"), 0);
}

TEST(AmsiEngine, AReadThatFailsOrEndsEarlyFailsTheScan)
{
    scan::AmsiEngine engine(Beside(L"fake_amsi.dll"));
    ASSERT_EQ(engine.Fault(), "");
    const auto content = Content(1000);
    // The scan is told of 1010 bytes while the reader has 1000. The missing 10 must raise an
    // error, not pass as the end of the content.
    EXPECT_THROW(engine.Scan(content.size() + 10, ReaderOf(content), ScanLimits{}), std::runtime_error);
    const scan::ReadAt failing = [](std::uint8_t*, std::size_t, std::uint64_t) -> std::size_t {
        throw std::runtime_error("cannot read");
    };
    EXPECT_THROW(engine.Scan(content.size(), failing, ScanLimits{}), std::runtime_error);
    // The counter goes up on opening and down on closing, so zero shows that the sessions were
    // closed on the way out through the exceptions too.
    EXPECT_EQ(Call<long>(L"fake_amsi.dll", "FakeAmsiSessions"), 0);
}
