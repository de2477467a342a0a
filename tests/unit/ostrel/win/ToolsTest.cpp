#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Ostrel/Diagnostics.h"
#include "Ostrel/Path.h"
#include "Ostrel/Tools.h"
#include "unit/ostrel/win/WinTestSupport.h"

namespace Diagnostics = Nimbex::Utilities::Diagnostics;
using Nimbex::Utilities::Path;
using Nimbex::Utilities::Tools;
using OstrelWinTest::TempFolder;

namespace {

// The test program beside this test's own executable.
std::wstring EchoProgram()
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return Path::Combine(Path::GetParent(self), L"ostrel_argument_echo.exe");
}

class ARunWait : public testing::Test {
protected:
    void SetUp() override { ::SetEnvironmentVariableW(L"OSTREL_ECHO_TO", echoed.c_str()); }
    void TearDown() override { ::SetEnvironmentVariableW(L"OSTREL_ECHO_TO", nullptr); }
    std::wstring Echoed() const
    {
        std::ifstream in(echoed.c_str(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string raw = bytes.str();
        std::wstring text(raw.size() / sizeof(wchar_t), L'\0');
        raw.copy(reinterpret_cast<char*>(text.data()), text.size() * sizeof(wchar_t));
        return text;
    }

    TempFolder folder;
    std::wstring echoed = folder / L"echoed";
};

// Each argument reaches the program as its one argument, whatever the
// quoting rules make of quotes, backslashes and white space; no shell reads
// the line, so its characters mean nothing.
TEST_F(ARunWait, HandsTheProgramItsArgumentUnchangedThroughTheQuotingRules)
{
    const std::wstring program = EchoProgram();
    const std::wstring cases[] = {
        L"plain",
        L"",
        L"two words",
        L" leading and trailing ",
        L"tab\there",
        L"new\nline",
        L"quote\"inside",
        L"\"",
        L"\"\"",
        L"\"quoted\"",
        L"trailing\\",
        L"trailing space\\",
        L"trailing\\\\",
        L"\\\\server\\share\\",
        L"C:\\Program Files\\",
        L"back\\\"quote",
        L"back\\\\\"quote",
        L"ends with \\\"",
        L"a\\\\b c",
        L"%PATH% & echo injected | more ^ > out",
        L"--rewrite=eyJhIjoxfQ==",
        L"non-BMP \U0001F600 and \u00e9",
    };
    for (const auto& argument : cases) {
        SCOPED_TRACE(testing::PrintToString(argument));
        ::DeleteFileW(echoed.c_str());
        ASSERT_EQ(Tools::RunWait(program, argument), 0u);
        EXPECT_EQ(Echoed(), argument);
    }
}

TEST(ACommandLine, QuotesOnlyWhatTheParserWouldSplitOrUnescape)
{
    struct Case {
        const wchar_t* argument;
        const wchar_t* line;
    };
    const Case cases[] = {
        {L"plain", L"\"C:\\p.exe\" plain"},     {L"a\\b", L"\"C:\\p.exe\" a\\b"},
        {L"", L"\"C:\\p.exe\" \"\""},           {L"a b\\", L"\"C:\\p.exe\" \"a b\\\\\""},
        {L"a\"b", L"\"C:\\p.exe\" \"a\\\"b\""}, {L"a\\\"b", L"\"C:\\p.exe\" \"a\\\\\\\"b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Nimbex::Utilities::CommandLineOf(L"C:\\p.exe", c.argument), c.line)
            << testing::PrintToString(std::wstring(c.argument));
    }
    EXPECT_EQ(Nimbex::Utilities::CommandLineOf(L"C:\\a\"b.exe", L"x"), L"") << "a path cannot hold a quote";
}

TEST_F(ARunWait, PassesTheArgumentUpToItsFirstNulAndUpToTheSystemsLimit)
{
    const std::wstring program = EchoProgram();
    ASSERT_EQ(Tools::RunWait(program, std::wstring(L"before\0after", 12)), 0u);
    EXPECT_EQ(Echoed(), L"before");
    const std::wstring longest(Tools::MaxArgumentLength, L'A');
    ASSERT_EQ(Tools::RunWait(program, longest), 0u);
    EXPECT_EQ(Echoed(), longest);
    // Quoting doubles these; the line no longer fits.
    EXPECT_EQ(Tools::RunWait(program, L"x " + std::wstring(Tools::MaxArgumentLength, L'"')), 127u);
}

TEST_F(ARunWait, GivesTheProgramsExitCodeOrOneTwentySevenWhenItCannotStart)
{
    struct Case {
        std::wstring program;
        std::wstring argument;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {EchoProgram(), L"exit=0", 0},
        {EchoProgram(), L"exit=7", 7},
        {EchoProgram(), L"exit=-1", 0xFFFFFFFFu},
        {folder / L"missing.exe", L"x", 127},
        {L"cmd.exe", L"/c exit 0", 127}, // a bare name is looked up nowhere
        {folder.Write(L"not-a-program.exe", "text"), L"x", 127},
        {folder.path, L"x", 127},
        {L"", L"x", 127},
        {L"C:\\a\"b.exe", L"x", 127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tools::RunWait(c.program, c.argument), c.expected) << testing::PrintToString(c.program);
    }
}

// The child gets copies of standard input and output and its own standard
// error, and nothing else of this process's, inheritable or not.
TEST_F(ARunWait, HandsTheProgramNoneOfThisProcesssOtherHandles)
{
    const std::wstring file = folder / L"held";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE held = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(held));
    EXPECT_EQ(Tools::RunWait(EchoProgram(), L"handle=" + std::to_wstring(value)), 0u);
    ::CloseHandle(held);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_EQ(attributes.nFileSizeLow, 0u) << "the program wrote into this process's file";
}

TEST_F(ARunWait, LogsTheLastLineThatAFailingProgramWroteToItsStandardError)
{
    std::mutex mutex;
    std::vector<std::wstring> logged;
    Diagnostics::SetSink([&](int, const std::wstring& text) {
        std::lock_guard lock(mutex);
        logged.push_back(text);
    });
    const std::uint32_t code = Tools::RunWait(EchoProgram(), L"stderr=the reason \u00e9");
    Diagnostics::SetSink({});
    EXPECT_EQ(code, 5u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(L"exit code 5"), std::wstring::npos) << testing::PrintToString(logged[0]);
    EXPECT_NE(logged[0].find(L"the reason"), std::wstring::npos) << testing::PrintToString(logged[0]);
    EXPECT_EQ(logged[0].find(L"first line"), std::wstring::npos) << testing::PrintToString(logged[0]);
}

} // namespace
