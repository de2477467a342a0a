// The engine behind the rescan, fed through its read callback: content it
// could not read never comes back as clean.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "Scanner.h"

using namespace Nimbex::Utilities;

namespace {

TEST(AScanThroughTheReadCallback, FailsWithTheReadersErrorWhereverTheReadBreaks)
{
    constexpr std::uint64_t size = 8 << 20;
    for (std::uint64_t breaksAt : {std::uint64_t{0}, size / 2, size - 1}) {
        SCOPED_TRACE(breaksAt);
        // Harmless bytes up to the break, then the reader fails.
        const Scanner::ReadAt read = [&](std::uint8_t* out, std::size_t count, std::uint64_t offset) -> std::size_t {
            if (offset + count > breaksAt) {
                throw std::runtime_error("the disk went away");
            }
            std::memset(out, 'a', count);
            return count;
        };
        try {
            const Scanner::Verdict verdict = Scanner::Scan(size, read, ScanLimits{});
            ADD_FAILURE() << "a verdict without the content: " << verdict.name;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the disk went away");
        }
    }
}

} // namespace
