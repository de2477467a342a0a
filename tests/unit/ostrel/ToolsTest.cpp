/*
 * Runs small shell scripts through Tools::RunWait and checks the exit code, the argument received,
 * the descriptors inherited and the failure reports. The fixture writes each script into its own
 * temporary folder; where the code alone does not tell enough, the script leaves its findings in a
 * file there, which the test reads back after RunWait has returned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Tools.h"
#include "unit/ostrel/TempFolder.h"

using Nimbex::Utilities::Tools;
using OstrelTest::TempFolder;
using OstrelTest::Wide;

namespace {

class ARunWait : public testing::Test {
protected:
    // Writes a shell script and returns its full path. The mode is set explicitly after the
    // writing, since a newly created file is not executable; passing 0644 gives a script that
    // cannot be started.
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755)
    {
        const std::string path = folder.Write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Returns the whole file byte for byte. A file that cannot be opened reads as empty text, so a
    // script that wrote nothing shows up as a mismatch in the comparison.
    std::string Read(const std::string& name)
    {
        std::ifstream in(folder / name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    TempFolder folder;
};

TEST_F(ARunWait, GivesTheProgramsExitCodeOrANonZeroCodeWhenItCannotRunOrDiesBySignal)
{
    struct Case {
        std::string program;
        std::uint32_t expected;
    };
    // A program killed by a signal gives 128 plus the signal's number, so KILL gives 137 and TERM
    // 143. Whatever cannot be started gives 127.
    const Case cases[] = {
        {"/bin/true", 0},
        {"/bin/false", 1},
        {Script("seven", "exit 7"), 7},
        {Script("killed", "kill -KILL $$"), 128 + 9},
        {Script("terminated", "kill -TERM $$"), 128 + 15},
        {folder / "missing", 127},
        {"true", 127}, // a bare name is not looked up in PATH
        {Script("not-executable", "exit 0", 0644), 127},
        {folder.path, 127}, // a folder
        {"", 127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tools::RunWait(Wide(c.program), L"argument"), c.expected) << c.program;
    }
}

TEST_F(ARunWait, PassesTheTextUpToItsFirstNulAsExactlyOneArgument)
{
    const std::string out = folder / "out";
    // The script records the number of its arguments and the first of them, so "1|plain" means
    // exactly one argument, "plain". A text split at its spaces would give a higher number.
    const std::string program = Script("echo-args", "printf '%s|%s' \"$#\" \"$1\" > '" + out + "'");
    const std::string shellText = "two words; $(touch " + (folder / "pwned") + ") | `id` > x & 'q' \"d\" *";
    struct Case {
        std::wstring argument;
        std::string received;
    };
    // The length of 21 covers the 12 characters before the NUL, the NUL itself and the 8 of
    // "trailing"; without it the string would end at the NUL by itself and the cut would go
    // untested. An empty text must still arrive as one empty argument, not as none.
    const Case cases[] = {
        {L"plain", "1|plain"},
        {Wide(shellText), "1|" + shellText},
        {std::wstring(L"eyJhIjoxfQ==\0trailing", 21), "1|eyJhIjoxfQ=="},
        {std::wstring(L"\0", 1), "1|"},
        {L"", "1|"},
        {L"\u00e4\u20ac", "1|\xc3\xa4\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Tools::RunWait(Wide(program), c.argument), 0u);
        EXPECT_EQ(Read("out"), c.received) << testing::PrintToString(c.argument);
    }
    // The file would exist only if a shell had carried out the touch inside the argument.
    EXPECT_FALSE(std::ifstream(folder / "pwned").good()) << "the argument went through a shell";
}

// The limit is the system's: an argument of MaxArgumentLength bytes reaches
// the program whole, one byte more and the program cannot be started.
TEST_F(ARunWait, PassesAnArgumentOfTheLongestLengthAndNoLonger)
{
    const std::string out = folder / "length";
    const std::string program = Script("length", "printf '%s' \"${#1}\" > '" + out + "'");
    // The script notes the length it received. The letter A takes one byte, so characters and
    // bytes are the same number here.
    ASSERT_EQ(Tools::RunWait(Wide(program), std::wstring(Tools::MaxArgumentLength, L'A')), 0u);
    EXPECT_EQ(Read("length"), std::to_string(Tools::MaxArgumentLength));
    EXPECT_EQ(Tools::RunWait(Wide(program), std::wstring(Tools::MaxArgumentLength + 1, L'A')), 127u);
}

TEST_F(ARunWait, KeepsThisProcesssOtherDescriptorsFromTheChild)
{
    const int inheritable = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are the standard streams, which a child may well have, so only a number
    // from 3 up proves anything.
    ASSERT_GE(inheritable, 3);
    // Ends with 3 when the descriptor of that number is open in the child, else with 0.
    const std::string program =
        Script("count-fds", "[ -e /proc/self/fd/" + std::to_string(inheritable) + " ] && exit 3; exit 0");
    EXPECT_EQ(Tools::RunWait(Wide(program), L""), 0u);
    ::close(inheritable);
}

} // namespace

// A failed program's reason reaches the log: its exit code and the last line
// it wrote to standard error, once; a program that succeeds says nothing.
TEST_F(ARunWait, ReportsTheExitCodeAndLastErrorLineOfAProgramThatFailed)
{
    std::vector<std::wstring> reports;
    Nimbex::Utilities::Diagnostics::SetSink([&](int level, const std::wstring& text) {
        EXPECT_EQ(level, 3);
        reports.push_back(text);
    });
    const struct {
        std::string program;
        std::wstring report; // empty: none
    } cases[] = {
        {Script("refuses", "echo 'first line' >&2; echo 'Elevon.exe: the caller is refused' >&2; exit 7"),
         L" ended with exit code 7: Elevon.exe: the caller is refused"},
        {Script("silent", "exit 4"), L" ended with exit code 4"},
        {Script("fine", "echo 'only a remark' >&2; exit 0"), L""},
        {folder / "missing", L"cannot start "},
    };
    for (const auto& c : cases) {
        reports.clear();
        Tools::RunWait(Wide(c.program), L"");
        if (c.report.empty()) {
            EXPECT_TRUE(reports.empty()) << c.program;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << c.program;
        // Only a part of the report is compared, and the program's path is looked for separately,
        // so the wording around them may change.
        EXPECT_NE(reports[0].find(c.report), std::wstring::npos) << c.program;
        EXPECT_NE(reports[0].find(Wide(c.program)), std::wstring::npos) << c.program;
    }
    Nimbex::Utilities::Diagnostics::SetSink({});
}
