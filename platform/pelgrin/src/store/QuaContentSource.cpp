/*
 * Serves an item's content at any offset by reading its bytes, undoing the key stream for that
 * offset and hashing what is new. Reads may come in any order, but the hash grows only when one
 * covers the offset it has reached. Verify reads on from there and compares the result with the
 * record.
 */
#include "QuaContentSource.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "QuaFileSystem.h"

namespace Nimbex::Utilities {

namespace {

constexpr std::size_t Chunk = 1 << 16;

} // namespace

QuaContentSource::QuaContentSource(int fd, const QuaFileFormat::Record& record, std::string shownName)
    : fd(fd), record(record), shown(std::move(shownName))
{
}

std::size_t QuaContentSource::Read(std::uint8_t* out, std::size_t size, std::uint64_t offset)
{
    if (offset >= Size()) {
        return 0;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, Size() - offset));
    if (QuaFileSystem::PreadFull(fd, out, want, record.contentOffset + offset, shown) != want) {
        throw std::runtime_error("\"" + shown + "\" is not a quarantine item: truncated content");
    }
    QuaFileCrypto::ApplyKeyStream(out, want, record.key, offset);
    if (offset <= hashed && hashed < offset + want) {
        // With hashed at 100, a read of 100 bytes at offset 60 skips 40, hashes the other 60 and
        // moves hashed to 160.
        const auto skip = static_cast<std::size_t>(hashed - offset);
        hash.Update(out + skip, want - skip);
        hashed = offset + want;
    }
    return want;
}

void QuaContentSource::Verify()
{
    std::vector<std::uint8_t> buffer(Chunk);
    // Reading at hashed itself means each turn extends the hash or throws, so the loop ends.
    while (hashed < Size()) {
        Read(buffer.data(), buffer.size(), hashed);
    }
    if (hash.Final() != record.fields.sha256) {
        throw std::runtime_error("\"" + shown + "\" is not a quarantine item: content does not match its SHA-256");
    }
}

} // namespace Nimbex::Utilities
