// The engine behind the rescan: content it could not read never comes back
// as clean, its copy of the content leaves nothing behind, and without a
// virus database nothing is clean unless the settings accept the test
// signatures alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "Scanner.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

// Calls the engine directly, with a callback in place of a stored item. Scan gets the work folder
// as an open descriptor, and the tests list that folder afterwards to see that nothing stayed in
// it.
class AScan : public ::testing::Test {
protected:
    TempFolder root;
    std::string work = root.MakeFolder("work", 0700);
    int folder = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    // Runs before the members are destroyed, so the descriptor is closed while root still exists.
    ~AScan() override { ::close(folder); }

    Scanner::Verdict ScanText(const std::string& text, const ScanLimits& limits)
    {
        const Scanner::ReadAt read = [&](std::uint8_t* out, std::size_t count, std::uint64_t offset) {
            // Cuts a read to what is left: for a text of 13 bytes, 4096 bytes at offset 0 give 13,
            // and a read at 13 gives 0. The offset must not lie beyond the end, or the subtraction
            // wraps around.
            const std::size_t n = std::min<std::size_t>(count, text.size() - offset);
            std::memcpy(out, text.data() + offset, n);
            return n;
        };
        return Scanner::Scan(text.size(), read, limits, folder);
    }
};

TEST_F(AScan, FailsWithTheReadersErrorWhereverTheReadBreaks)
{
    constexpr std::uint64_t size = 8 << 20;
    // Breaks at the first byte, at 4194304 in the middle, and at 8388607, where only the last byte
    // is missing.
    for (std::uint64_t breaksAt : {std::uint64_t{0}, size / 2, size - 1}) {
        SCOPED_TRACE(breaksAt);
        // Harmless bytes up to the break, then the reader fails.
        const Scanner::ReadAt read = [&](std::uint8_t* out, std::size_t count, std::uint64_t offset) -> std::size_t {
            // A read that merely reaches past the break throws too, so the engine gets no short
            // count, only the exception.
            if (offset + count > breaksAt) {
                throw std::runtime_error("the disk went away");
            }
            std::memset(out, 'a', count);
            return count;
        };
        try {
            const Scanner::Verdict verdict = Scanner::Scan(size, read, ScanLimits{}, folder);
            ADD_FAILURE() << "a verdict without the content: " << verdict.name;
        } catch (const std::runtime_error& error) {
            // The message shows that the reader's own exception came through, not another error
            // raised on the way.
            EXPECT_STREQ(error.what(), "the disk went away");
        }
        EXPECT_TRUE(Entries(work).empty()) << "the copy to scan was left behind";
    }
}

TEST_F(AScan, FindsTheTestStringAndNamesTheDatabasesAndLeavesNoCopyBehind)
{
    ScanLimits limits;
    limits.testSignatureOnly = true;
    const auto verdict = ScanText("some text " + TestVirusText() + " more text", limits);
    EXPECT_EQ(verdict.outcome, Scanner::Outcome::Infected);
    // ClamAV appends .UNOFFICIAL to names from signature files other than its own signed
    // databases.
    EXPECT_EQ(verdict.name, "Corvisk.Test.EICAR.UNOFFICIAL");
    EXPECT_EQ(verdict.database, InstalledScanDatabases().version);
    EXPECT_FALSE(verdict.database.empty());
    EXPECT_TRUE(Entries(work).empty()) << "the copy to scan was left behind";
}

TEST_F(AScan, WithoutAVirusDatabaseCallsNothingCleanUnlessTheTestSignatureIsAllThatIsWanted)
{
    const ScanDatabases databases = InstalledScanDatabases();
    // Checked first, since the finding further down needs the test signatures.
    ASSERT_FALSE(databases.files.empty()) << "not even the test signatures are found";
    if (databases.virusDatabase) {
        GTEST_SKIP() << "a virus database is installed here: " << databases.version;
    }
    EXPECT_EQ(databases.version, "test signatures only");
    ScanLimits limits;
    const auto strict = ScanText("harmless text", limits);
    EXPECT_EQ(strict.outcome, Scanner::Outcome::Incomplete);
    // For an incomplete scan the name field carries the reason instead of a detection.
    EXPECT_NE(strict.name.find("no virus database is installed"), std::string::npos) << strict.name;
    // A finding still counts.
    EXPECT_EQ(ScanText(TestVirusText(), limits).outcome, Scanner::Outcome::Infected);

    // Only this setting changes between the two scans of the same text, so it alone turns
    // Incomplete into Clean.
    limits.testSignatureOnly = true;
    const auto accepted = ScanText("harmless text", limits);
    EXPECT_EQ(accepted.outcome, Scanner::Outcome::Clean) << accepted.name;
}

} // namespace
