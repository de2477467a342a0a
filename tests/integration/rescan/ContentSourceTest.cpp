// The streamed content of a real ".qua" file: pieces at any offset decode to
// the original bytes, and the SHA-256 is checked whatever order they came in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Pelgrin/QuaFile.h"
#include "QuaContentSource.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

// The members initialise in the order they are declared: the file must be written before it is
// opened, and the record is read through that descriptor.
class AContentSource : public ::testing::Test {
protected:
    TempFolder folder;
    Bytes content = [] {
        Bytes bytes(200 * 1024 + 37);
        // The odd 37 bytes leave a short tail, and the index bits mixed in make neighbouring runs
        // of 256 bytes differ, so misplaced data shows.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
        }
        return bytes;
    }();
    std::wstring name = QuaFile::WriteItem(folder.Wide(), content, "/a/b", 0644, L"T");
    int fd = ::open(Narrow(name).c_str(), O_RDONLY | O_CLOEXEC);
    QuaFileFormat::Record record = QuaFileFormat::ReadRecord(fd, name);

    ~AContentSource() override { ::close(fd); }

    Bytes Piece(QuaContentSource& source, std::uint64_t offset, std::size_t size)
    {
        Bytes out(size);
        // Cuts the buffer to the count read, so a short read shows as a shorter result.
        out.resize(source.Read(out.data(), out.size(), offset));
        return out;
    }
};

TEST_F(AContentSource, DecodesPiecesAtAnyOffsetAndChecksTheWholeContentAfterwards)
{
    QuaContentSource source(fd, record, Narrow(name));
    struct Range {
        std::uint64_t offset;
        std::size_t size;
    };
    // Out of order, inside one block, across block and chunk edges, past the end.
    const Range ranges[] = {{70000, 5000}, {1, 1}, {63, 2}, {100, 65536}, {0, 4096}, {content.size() - 3, 100}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.offset);
        // For the last range, offset 204834 leaves min(100, 3) = 3 bytes.
        const std::size_t expected = std::min<std::uint64_t>(r.size, content.size() - r.offset);
        EXPECT_EQ(Piece(source, r.offset, r.size),
                  Bytes(content.begin() + static_cast<std::ptrdiff_t>(r.offset),
                        content.begin() + static_cast<std::ptrdiff_t>(r.offset + expected)));
    }
    EXPECT_TRUE(Piece(source, content.size(), 10).empty());
    // The pieces above overlap and leave gaps, such as 75000 to 204834, so the check cannot rest
    // on them alone.
    EXPECT_NO_THROW(source.Verify());
}

TEST_F(AContentSource, RefusesContentThatDoesNotMatchItsDigest)
{
    Bytes raw = ReadFile(Narrow(name));
    raw[raw.size() - 1000] ^= 0x40;
    WriteFile(Narrow(name), raw, 0600);
    QuaContentSource source(fd, record, Narrow(name));

    // The flipped bit lies near the end of the file, so this read must pass and only Verify may
    // throw.
    Piece(source, 0, 4096);
    EXPECT_THROW(source.Verify(), std::runtime_error);
}

} // namespace
