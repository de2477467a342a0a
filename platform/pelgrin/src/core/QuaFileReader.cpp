// Reads items: checks a file and its header, has the metadata decoded into
// a record or an item of the list, and streams the de-neutralised content.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Pelgrin/QuaFile.h"
#include "QuaFileFormat.h"
#include "QuaFileShared.h"
#include "QuaFileSystem.h"
#include "QuaMetadata.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using QuaFileShared::Chunk;
using QuaFileShared::Magic;
using QuaFileShared::Narrow;
using QuaMetadata::Refuse;
using QuaMetadata::ShowPath;

std::uint64_t GetLe(const unsigned char* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

} // namespace

namespace QuaFileFormat {

namespace {

// The reader behind ReadRecord and ReadListedItem: checks the file and its
// header, has decode(begin, end) fill the record from the metadata's bytes,
// checks the file's size against it and calls done(), all while the bytes
// are there. The name's wide form (nameOf()) is made only when the file is
// refused.
template <class Decode, class Done>
auto ReadRecordWith(int fd, const std::function<std::wstring()>& nameOf, Record& record, Decode decode, Done done)
{
    const auto refuse = [&](const std::string& fault) { Refuse(nameOf(), fault); };
    const auto failed = [&](const char* call, int error) { fs::ThrowErrno(call, ShowPath(nameOf()), error); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failed("cannot stat", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("not a regular file");
    }
    // A second name may lie outside the folder: such a file is not the
    // folder's to list, read or restore.
    if (st.st_nlink != 1) {
        refuse("it has more than one name (a hard link)");
    }
    unsigned char buffer[FirstRead];
    int error = 0;
    // No more than the file holds: a small item is then read in one call,
    // without a second one that only finds the end.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, st.st_size));
    const std::ptrdiff_t read = fs::PreadFull(fd, buffer, want, 0, error);
    if (read < 0) {
        failed("cannot read", error);
    }
    const auto got = static_cast<std::size_t>(read);
    if (std::memcmp(buffer, Magic, std::min(got, sizeof Magic)) != 0) {
        refuse("foreign file (no quarantine header)");
    }
    if (got < HeaderSize) {
        refuse("truncated header");
    }
    const auto version = static_cast<std::uint16_t>(GetLe(buffer + 8, 2));
    if (version != QuaFile::CurrentVersion) {
        refuse("unknown format version " + std::to_string(version));
    }
    if (GetLe(buffer + 10, 2) != 0) {
        refuse("unknown header flags");
    }
    const auto metaLength = static_cast<std::uint32_t>(GetLe(buffer + 12, 4));
    if (metaLength > MaxMetadata) {
        refuse("metadata length out of range");
    }
    record.contentOffset = HeaderSize + metaLength;
    if (static_cast<std::uint64_t>(st.st_size) < record.contentOffset) {
        refuse("truncated metadata");
    }
    std::string meta; // metadata longer than the first read
    if (record.contentOffset <= got) {
        decode(reinterpret_cast<const char*>(buffer) + HeaderSize,
               reinterpret_cast<const char*>(buffer) + record.contentOffset);
    } else {
        meta.resize(metaLength);
        const std::ptrdiff_t n = fs::PreadFull(fd, meta.data(), meta.size(), HeaderSize, error);
        if (n < 0) {
            failed("cannot read", error);
        }
        if (static_cast<std::size_t>(n) != meta.size()) {
            refuse("truncated metadata");
        }
        decode(meta.data(), meta.data() + meta.size());
    }
    if (static_cast<std::uint64_t>(st.st_size) != record.contentOffset + record.fields.size) {
        refuse(static_cast<std::uint64_t>(st.st_size) < record.contentOffset + record.fields.size
                   ? "truncated content"
                   : "trailing bytes after the content");
    }
    return done();
}

} // namespace

Record ReadRecord(int fd, const std::wstring& name)
{
    const std::function<std::wstring()> nameOf = [&] { return name; };
    Record record;
    ReadRecordWith(
        fd, nameOf, record,
        [&](const char* begin, const char* end) { QuaMetadata::Decode(nameOf, begin, end, record); }, [] {});
    record.fields.filePath = name;
    return record;
}

std::shared_ptr<QuarantineItem> ReadListedItem(int fd, const std::function<std::wstring()>& nameOf,
                                               std::string_view leaf, const std::shared_ptr<const std::wstring>& folder)
{
    Record record;
    QuaMetadata::ListedTexts texts;
    return ReadRecordWith(
        fd, nameOf, record,
        [&](const char* begin, const char* end) { QuaMetadata::DecodeListed(nameOf, begin, end, record, texts); },
        [&] {
            return std::make_shared<QuarantineItem>(record.fields, leaf, texts.fileName, texts.threatName,
                                                    texts.originalPath, folder);
        });
}

void ReadContent(int fd, const Record& record, const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    const std::string shown = ShowPath(record.fields.filePath);
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(Chunk);
    std::uint64_t offset = 0;
    while (offset < record.fields.size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, record.fields.size - offset));
        std::size_t n = fs::PreadFull(fd, buffer.data(), want, record.contentOffset + offset, shown);
        if (n != want) {
            Refuse(record.fields.filePath, "truncated content");
        }
        QuaFileCrypto::ApplyKeyStream(buffer.data(), n, record.key, offset);
        hash.Update(buffer.data(), n);
        sink(buffer.data(), n);
        offset += n;
    }
    if (hash.Final() != record.fields.sha256) {
        Refuse(record.fields.filePath, "content does not match its SHA-256");
    }
}

} // namespace QuaFileFormat

namespace QuaFile {

namespace {

// Opens the ".qua" file that the absolute item name path names, never
// through a symbolic link; refuses any other name.
fs::UniqueFd OpenItem(const std::wstring& path)
{
    if (!IsItemName(path)) {
        Refuse(path, "not an absolute name ending in \".qua\"");
    }
    int error = 0;
    fs::UniqueFd fd = fs::OpenReadPath(Narrow(path, "the item name"), error);
    if (!fd.Valid()) {
        Refuse(path, error == ELOOP ? "a symbolic link" : std::strerror(error));
    }
    return fd;
}

} // namespace

QuarantineItem ReadInfo(const std::wstring& path)
{
    fs::UniqueFd fd = OpenItem(path);
    return QuarantineItem(fmt::ReadRecord(fd.Get(), path).fields);
}

std::vector<std::uint8_t> ReadContent(const std::wstring& path)
{
    fs::UniqueFd fd = OpenItem(path);
    fmt::Record record = fmt::ReadRecord(fd.Get(), path);
    std::vector<std::uint8_t> content;
    content.reserve(static_cast<std::size_t>(record.fields.size));
    fmt::ReadContent(fd.Get(), record,
                     [&](const std::uint8_t* data, std::size_t n) { content.insert(content.end(), data, data + n); });
    return content;
}

} // namespace QuaFile

} // namespace Nimbex::Utilities
