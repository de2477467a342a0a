#include "Pelgrin/QuaFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Ostrel/Text.h"
#include "QuaFileFormat.h"
#include "QuaFileSystem.h"
#include "QuaMetadata.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using QuaMetadata::LatestTime;
using QuaMetadata::Refuse;
using QuaMetadata::ShowPath;
using Json = nlohmann::json;

// An array without a terminator, so sizeof is 8. EncodeHeader puts it first, and the reader's
// fixed offsets 8, 10 and 12 count on that length.
constexpr char Magic[8] = {'\x89', 'C', 'Q', 'U', 'A', '\r', '\n', '\x1a'};
// At 65536 bytes a piece covers 1024 whole blocks, so every piece of a file starts on a block
// boundary.
constexpr std::size_t Chunk = 1 << 16; // a multiple of the key stream's 64-byte block

// Turns the conversion's std::invalid_argument into a std::runtime_error that says which text
// failed, the type used for the other failures here.
std::string Narrow(const std::wstring& wide, const char* what)
{
    try {
        return Text::ToUtf8(wide);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(std::string(what) + " has no UTF-8 form");
    }
}

// Lowest byte first, whatever the machine's own order: 300 in two bytes becomes 0x2C, 0x01.
void PutLe(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t GetLe(const unsigned char* in, int bytes)
{
    std::uint64_t value = 0;
    // Starts at the highest byte and shifts it up: 0x2C, 0x01 gives 0x01, then 0x012C, which is
    // 300.
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

std::string Base64(const std::string& bytes)
{
    // The length from libsodium counts the terminating NUL: three bytes need 5 here, and the
    // resize below cuts that back to the 4 characters of text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Everything after the last slash: "/a/b.txt" gives "b.txt", and a path without a slash is
// returned whole.
std::string DisplayName(const std::string& originalPath)
{
    auto slash = originalPath.find_last_of('/');
    return slash == std::string::npos ? originalPath : originalPath.substr(slash + 1);
}

std::string EncodeHeader(const fmt::Record& record)
{
    const auto& f = record.fields;
    Json meta = Json::object();
    if (Text::IsValidUtf8(f.originalPath)) {
        meta["originalPath"] = f.originalPath;
    } else {
        meta["originalPathBase64"] = Base64(f.originalPath);
    }
    meta["fileName"] = Narrow(f.sourceFileName, "the file name");
    meta["time"] = f.timeStamp.ToUnixSeconds();
    meta["clean"] = f.clean;
    meta["type"] = static_cast<int>(f.type);
    meta["threatName"] = Narrow(f.threatName, "the threat name");
    meta["size"] = f.size;
    meta["sha256"] = fs::Hex(f.sha256.data(), f.sha256.size());
    meta["mode"] = f.mode;
    meta["uid"] = record.uid;
    meta["gid"] = record.gid;
    meta["neutralisation"] = "chacha20-xor";
    meta["key"] = fs::Hex(record.key.data(), record.key.size());
    if (const auto& scan = record.rescan) {
        meta["scanTime"] = scan->time.ToUnixSeconds();
        meta["scanResult"] = QuaFile::ResultText(scan->result);
        meta["scanDatabase"] = scan->databaseVersion;
        if (scan->result == QuaFile::RescanRecord::Result::Infected) {
            meta["scanDetection"] = scan->detection;
        } else if (scan->result == QuaFile::RescanRecord::Result::Failed) {
            meta["scanFailure"] = scan->failure;
        }
    }
    std::string text = meta.dump();
    if (text.size() > fmt::MaxMetadata) {
        throw std::runtime_error("the item's metadata is too large");
    }
    std::string header(Magic, sizeof Magic);
    PutLe(header, QuaFile::CurrentVersion, 2);
    PutLe(header, 0, 2); // flags, none defined
    PutLe(header, text.size(), 4);
    return header + text;
}

// The path to read and record for a source given by an absolute path: the
// path itself when it is plain, else its folder as the system resolves it
// (a ".." after a symbolic link leads where the link does) and its last
// component, so that the item names the file that is read.
std::string PlainSourcePath(const std::string& path)
{
    if (QuaMetadata::IsOriginalPath(path)) {
        return path;
    }
    const std::size_t slash = path.find_last_of('/');
    const std::string leaf = path.substr(slash + 1);
    if (!QuaMetadata::IsFileName(leaf)) {
        throw std::runtime_error("cannot quarantine \"" + path + "\": not the path of a file");
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    if (!resolved) {
        fs::ThrowErrno("cannot quarantine", path, errno);
    }
    const std::string base = resolved.get();
    return (base == "/" ? std::string() : base) + "/" + leaf;
}

// Where the content of a new item comes from.
class Source {
public:
    virtual ~Source() = default;
    // Fills up to size bytes at offset; fewer only at the end.
    virtual std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset) = 0;
};

// Borrows the descriptor: the caller keeps it open for as long as the source is used. Reads go by
// offset, so a second pass needs no rewind.
class FdSource : public Source {
public:
    FdSource(int fd, std::string path) : fd(fd), path(std::move(path)) {}
    std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset) override
    {
        return fs::PreadFull(fd, out, size, offset, path);
    }

private:
    int fd;
    std::string path;
};

// Keeps only a reference, so the vector must outlive the source and stay unchanged between the two
// passes.
class MemorySource : public Source {
public:
    explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes(bytes) {}
    std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset) override
    {
        // The zero ends the callers' read loops, and the test keeps the subtraction below from
        // wrapping round.
        if (offset >= bytes.size()) {
            return 0;
        }
        std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, n);
        return n;
    }

private:
    const std::vector<std::uint8_t>& bytes;
};

// The first pass over the source. The header comes before the content and holds both size and
// digest, so they must be known before anything is written.
QuaFileCrypto::Digest HashSource(Source& source, std::uint64_t& size)
{
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(Chunk);
    size = 0;
    // size is both the running total and the next read offset; a read of 0 bytes ends the loop, at
    // once for an empty source.
    while (std::size_t n = source.Read(buffer.data(), buffer.size(), size)) {
        hash.Update(buffer.data(), n);
        size += n;
    }
    return hash.Final();
}

// Gives two digits a byte: 16 bytes make the 32 digits that IsTemporaryLeaf looks for.
std::string RandomHex(std::size_t bytes)
{
    std::vector<std::uint8_t> raw(bytes);
    QuaFileCrypto::RandomBytes(raw.data(), raw.size());
    return fs::Hex(raw.data(), raw.size());
}

// Removes a temporary file unless it was renamed away.
class TempGuard {
public:
    TempGuard(int dirFd, std::string name) : dirFd(dirFd), name(std::move(name)) {}
    ~TempGuard()
    {
        if (armed) {
            fs::UnlinkAt(dirFd, name);
        }
    }
    // A copy would unlink the same name a second time, perhaps after the original was disarmed.
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    void Disarm() { armed = false; }

private:
    int dirFd;
    std::string name;
    bool armed = true;
};

// An item that root writes into a folder of another account stays root's, so
// that the elevation program honours the owner and mode it records, and
// becomes readable by the group of that account (its primary group, which the
// account is always a member of; the folder's group when the account has no
// entry), so that a service running as that account can list, rescan, purge
// and delete it. Never writable by the group: the service could then forge
// an item of root's. Other writers keep their items 0600 and their own.
void ShareWithFolderOwner(int dirFd, int fd, const std::string& shown)
{
    if (::geteuid() != 0) {
        return;
    }
    const struct stat folder = fs::Stat(dirFd, shown);
    if (folder.st_uid == 0) {
        return;
    }
    gid_t group = folder.st_gid;
    fs::PrimaryGroup(folder.st_uid, group);
    if (::fchown(fd, 0, group) != 0) {
        fs::ThrowErrno("cannot set the owner of", shown, errno);
    }
    if (::fchmod(fd, 0640) != 0) {
        fs::ThrowErrno("cannot set the mode of", shown, errno);
    }
}

// A copy of an item keeps the old file's owner, group and mode (never set-id
// bits) as far as this process may give them: root gives all three; the
// owner keeps its own file, with the group where it is a member of it (else
// with no access for a group); a copy of another user's item becomes this
// process's own, 0600. Root's items are therefore rewritten by root only.
void KeepOwnership(int oldFd, int newFd, const std::string& shown)
{
    const struct stat old = fs::Stat(oldFd, shown);
    mode_t mode = old.st_mode & 0777;
    if (::geteuid() == 0) {
        if (::fchown(newFd, old.st_uid, old.st_gid) != 0) {
            fs::ThrowErrno("cannot set the owner of", shown, errno);
        }
    } else if (old.st_uid == ::geteuid()) {
        if (old.st_gid != ::getegid() && ::fchown(newFd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            mode &= 0707;
        }
    } else {
        mode = 0600;
    }
    if (::fchmod(newFd, mode) != 0) {
        fs::ThrowErrno("cannot set the mode of", shown, errno);
    }
}

// Writes header then content (neutralised) to the new temporary file; checks
// that the content still hashes to the recorded digest.
void WriteBody(int fd, const fmt::Record& record, Source& source, const std::string& shown)
{
    std::string header = EncodeHeader(record);
    fs::WriteFull(fd, header.data(), header.size(), shown);
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(Chunk);
    std::uint64_t offset = 0;
    while (std::size_t n = source.Read(buffer.data(), buffer.size(), offset)) {
        // The digest is that of the original bytes, so it must be fed before the key stream
        // changes the buffer in place.
        hash.Update(buffer.data(), n);
        QuaFileCrypto::ApplyKeyStream(buffer.data(), n, record.key, offset);
        fs::WriteFull(fd, buffer.data(), n, shown);
        offset += n;
    }
    // The size catches a source that grew or shrank since HashSource, the digest one whose bytes
    // changed at equal length. The throw leaves the temporary file to the caller's TempGuard.
    if (offset != record.fields.size || hash.Final() != record.fields.sha256) {
        throw std::runtime_error("the file changed while it was being quarantined");
    }
}

std::wstring WriteNew(const std::wstring& folderIn, Source& source, const std::string& originalPath, std::uint32_t mode,
                      std::uint32_t uid, std::uint32_t gid, const std::wstring& threatName,
                      const QuaFile::WriteOptions& options, std::string& finalLeaf)
{
    // A reader refuses any other path: the item would be lost.
    if (!QuaMetadata::IsOriginalPath(originalPath)) {
        throw std::runtime_error("cannot quarantine \"" + originalPath +
                                 "\": not an absolute path without empty, \".\" or \"..\" components");
    }
    const std::wstring folder = fmt::NormaliseFolder(folderIn);
    if (folder.empty() || folder[0] != L'/') {
        throw std::runtime_error("the quarantine folder must be an absolute path");
    }
    const std::string folderBytes = Narrow(folder, "the quarantine folder");
    fmt::Record record;
    auto& f = record.fields;
    f.originalPath = originalPath;
    f.sourceFileName = Text::FromUtf8Lossy(DisplayName(originalPath));
    f.threatName = threatName;
    f.timeStamp = options.timeStamp.value_or(NxTime::Now());
    if (f.timeStamp.ToUnixSeconds() < 0 || static_cast<std::uint64_t>(f.timeStamp.ToUnixSeconds()) > LatestTime) {
        throw std::runtime_error("the item's time is out of range");
    }
    f.clean = options.clean;
    f.type = options.type;
    f.mode = mode & 07777;
    record.uid = uid;
    record.gid = gid;
    f.sha256 = HashSource(source, f.size);
    QuaFileCrypto::RandomBytes(record.key.data(), record.key.size());

    fs::UniqueFd dir = fs::OpenFolder(folderBytes);
    const std::string id = RandomHex(16);
    finalLeaf = id + ".qua";
    const std::string tempLeaf = fs::Concat({".", id, ".tmp"});
    const std::string shown = folderBytes + "/" + finalLeaf;
    fs::UniqueFd out = fs::CreateExclusiveAt(dir.Get(), tempLeaf, 0600, folderBytes + "/" + tempLeaf);
    TempGuard guard(dir.Get(), tempLeaf);
    ShareWithFolderOwner(dir.Get(), out.Get(), shown);
    WriteBody(out.Get(), record, source, shown);
    if (options.durable) {
        fs::Sync(out.Get(), shown);
    }
    out.Close(shown);
    fs::RenameNoReplace(dir.Get(), tempLeaf, dir.Get(), finalLeaf, shown);
    guard.Disarm();
    if (options.durable) {
        try {
            fs::Sync(dir.Get(), folderBytes);
        } catch (...) {
            // Not known to be durable: the item does not count as written.
            fs::UnlinkAt(dir.Get(), finalLeaf);
            throw;
        }
    }
    return folder + L"/" + Text::FromUtf8(finalLeaf);
}

// A file that lies in the quarantine folder itself is one of its items (or
// a writer's temporary file): wrapping it in a new item and removing it would
// turn the item into an item of an item. The folders are compared as the
// system finds them (device and inode), so that links, "." and ".." in either
// path change nothing.
void RefuseFileOfTheFolder(const std::wstring& folder, const std::string& sourcePath)
{
    const std::string folderBytes = Narrow(fmt::NormaliseFolder(folder), "the quarantine folder");
    const auto slash = sourcePath.find_last_of('/');
    const std::string parent = slash == 0 ? std::string("/") : sourcePath.substr(0, slash);
    struct stat quarantine {};
    struct stat sourceFolder {};
    if (::stat(folderBytes.c_str(), &quarantine) == 0 && ::stat(parent.c_str(), &sourceFolder) == 0 &&
        quarantine.st_dev == sourceFolder.st_dev && quarantine.st_ino == sourceFolder.st_ino) {
        throw std::runtime_error("cannot quarantine \"" + sourcePath + "\": it lies in the quarantine folder " +
                                 folderBytes + " itself (an item is not quarantined again)");
    }
}

} // namespace

namespace QuaFileFormat {

bool IsItemLeaf(const std::string& leaf)
{
    // "a.qua" passes, while ".qua" alone is too short. A slash is refused because a leaf must name
    // something directly in its folder.
    return leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, ".qua") == 0 && leaf.find('/') == std::string::npos;
}

bool IsTemporaryLeaf(const std::string& leaf)
{
    // ".<32 hex>.tmp" from the writer and the rewrite; ".<32 hex>.<8 hex>.tmp"
    // from the rewrite of earlier versions.
    const std::string_view text(leaf);
    // The minimum of 37 characters comes before the digit test, so the 32 digits cannot run into
    // the ".tmp" ending.
    if (!text.starts_with('.') || !text.ends_with(".tmp") || text.size() < 1 + 32 + 4 ||
        !fs::IsLowerHex(text.substr(1, 32))) {
        return false;
    }
    // The short form has 37 characters, the long one 46, with its second dot at index 33 and eight
    // more digits from index 34.
    return text.size() == 1 + 32 + 4 ||
           (text.size() == 1 + 32 + 1 + 8 + 4 && text[33] == '.' && fs::IsLowerHex(text.substr(34, 8)));
}

std::wstring NormaliseFolder(const std::wstring& folder)
{
    std::wstring result = folder;
    // "/a/b//" becomes "/a/b". Stopping at one character keeps the root as "/"; an empty folder
    // stays empty.
    while (result.size() > 1 && result.back() == L'/') {
        result.pop_back();
    }
    return result;
}

// Expects the folder as NormaliseFolder gives it: with "/q/" the name "/q/x.qua" would not match,
// since the separator is looked for after the folder's last character.
std::optional<std::string> LeafInFolder(const std::wstring& folder, const std::wstring& name)
{
    // The root already ends in the separator, so it counts as an empty base: "/x.qua" then has its
    // slash at index 0 and the leaf "x.qua".
    const std::wstring_view base = folder == L"/" ? std::wstring_view() : std::wstring_view(folder);
    if (name.size() <= base.size() + 1 || std::wstring_view(name).substr(0, base.size()) != base ||
        name[base.size()] != L'/') {
        return std::nullopt;
    }
    std::string leaf;
    try {
        leaf = Text::ToUtf8(std::wstring_view(name).substr(base.size() + 1));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // The slash test inside IsItemLeaf keeps out items of subfolders. A NUL would cut the name
    // short once it is passed to a system call.
    if (!IsItemLeaf(leaf) || leaf.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return leaf;
}

namespace {

// The reader behind ReadRecord and ReadListedItem: checks the file and its
// header, has decode(begin, end) fill the record from the metadata's bytes,
// checks the file's size against it and calls done(), all while the bytes
// are there. The name's wide form (nameOf()) is made only when the file is
// refused.
template <class Decode, class Done>
auto ReadRecordWith(int fd, const std::function<std::wstring()>& nameOf, Record& record, Decode decode, Done done)
{
    // Neither helper may return: each step below relies on the checks before it having held.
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
    // Compares only the bytes that are there. A 5-byte file that matches so far, or an empty one,
    // goes on and is reported as truncated, not as foreign.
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
    // Checked before the length is used, so a damaged field cannot ask for more than 1 MiB of
    // memory.
    if (metaLength > MaxMetadata) {
        refuse("metadata length out of range");
    }
    // With 400 bytes of metadata the content starts at 416.
    record.contentOffset = HeaderSize + metaLength;
    if (static_cast<std::uint64_t>(st.st_size) < record.contentOffset) {
        refuse("truncated metadata");
    }
    // Declared outside the branch, so that the bytes given to decode are still there when done()
    // runs.
    std::string meta; // metadata longer than the first read
    // Up to 4080 bytes of metadata fit behind the header in the first read. Longer metadata is
    // read again from its start, because decode needs it in one piece.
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
    // The length must match exactly. With content at 416 and a recorded size of 1000 the file must
    // have 1416 bytes; 1400 is truncated and 1420 has trailing bytes.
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
    // Set once the file is accepted; ReadContent and CleanRewrite take the name for their messages
    // from here.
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

// Expects a record that ReadRecord filled from this same file, as the key, the size and the
// content offset all come from it.
void ReadContent(int fd, const Record& record, const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    const std::string shown = ShowPath(record.fields.filePath);
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(Chunk);
    std::uint64_t offset = 0;
    while (offset < record.fields.size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, record.fields.size - offset));
        // The file position includes contentOffset, but the key stream below counts from the start
        // of the content, as it did when writing.
        std::size_t n = fs::PreadFull(fd, buffer.data(), want, record.contentOffset + offset, shown);
        // PreadFull comes back short only at the end of the file, so the file has shrunk since its
        // record was read.
        if (n != want) {
            Refuse(record.fields.filePath, "truncated content");
        }
        QuaFileCrypto::ApplyKeyStream(buffer.data(), n, record.key, offset);
        // Hashed after the key stream is undone, the reverse of the order in WriteBody, since the
        // digest is of the original bytes.
        hash.Update(buffer.data(), n);
        sink(buffer.data(), n);
        offset += n;
    }
    // Runs for empty content too, where the digest of no bytes must match.
    if (hash.Final() != record.fields.sha256) {
        Refuse(record.fields.filePath, "content does not match its SHA-256");
    }
}

CleanRewrite::CleanRewrite(int dirFd, int fd, const Record& record, bool clean, const QuaFile::RescanRecord& rescan)
    : dirFd(dirFd), updated(record), shown(ShowPath(record.fields.filePath))
{
    updated.fields.clean = clean;
    updated.rescan = rescan;
    std::string header = EncodeHeader(updated);
    updated.contentOffset = header.size();
    // The writer's own pattern whatever the item's name, so that a leftover
    // of a killed rewrite is recognised and removed by the next refresh.
    tempLeaf = fs::Concat({".", RandomHex(16), ".tmp"});
    out = fs::CreateExclusiveAt(dirFd, tempLeaf, 0600, tempLeaf);
    try {
        KeepOwnership(fd, out.Get(), shown);
        fs::WriteFull(out.Get(), header.data(), header.size(), shown);
        // The neutralised content is copied as it lies.
        std::vector<std::uint8_t> buffer(Chunk);
        std::uint64_t offset = 0;
        while (offset < record.fields.size) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, record.fields.size - offset));
            if (fs::PreadFull(fd, buffer.data(), want, record.contentOffset + offset, shown) != want) {
                Refuse(record.fields.filePath, "truncated content");
            }
            fs::WriteFull(out.Get(), buffer.data(), want, shown);
            offset += want;
        }
        // Starts writing the copy out now, so that the flush that makes it
        // durable later finds little left to wait for. Only a hint: the
        // flush reports any failure.
        ::sync_file_range(out.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    } catch (...) {
        fs::UnlinkAt(dirFd, tempLeaf);
        throw;
    }
}

CleanRewrite::~CleanRewrite()
{
    if (remove) {
        // The result is dropped, as a destructor has nobody to report to. A file left behind still
        // has a name that IsTemporaryLeaf matches.
        fs::UnlinkAt(dirFd, tempLeaf);
    }
}

// Call it once, before Commit. It closes the descriptor, so a second call would throw, and a
// Commit without it could put unflushed bytes in the item's place.
void CleanRewrite::Flush()
{
    fs::Sync(out.Get(), shown);
    out.Close(shown);
}

const Record& CleanRewrite::Commit(const std::string& leaf)
{
    int error = 0;
    // An exchange needs both names to exist, so an item that has vanished ends in the last branch
    // with an error and nothing is created.
    if (fs::RenameExchange(dirFd, tempLeaf, leaf, error)) {
        // The temporary name now holds the old file; it is removed with this object.
    } else if (error == EINVAL || error == ENOSYS) {
        // No atomic swap on this file system: replace, but never bring back a
        // file that is gone.
        struct stat st {};
        // A plain rename would create the leaf if it were missing, so its presence is checked
        // first.
        if (!fs::StatAt(dirFd, leaf, st, error)) {
            fs::ThrowErrno("cannot update", shown, error);
        }
        if (::renameat(dirFd, tempLeaf.c_str(), dirFd, leaf.c_str()) != 0) {
            fs::ThrowErrno("cannot update", shown, errno);
        }
        // The rename used up the temporary name, so the destructor has nothing to remove.
        remove = false;
    } else {
        fs::ThrowErrno("cannot update", shown, error);
    }
    return updated;
}

Record RewriteClean(int dirFd, const std::string& leaf, int fd, const Record& record, bool clean,
                    const QuaFile::RescanRecord& rescan)
{
    CleanRewrite rewrite(dirFd, fd, record, clean, rescan);
    rewrite.Flush();
    Record updated = rewrite.Commit(leaf);
    fs::Sync(dirFd, ShowPath(record.fields.filePath));
    return updated;
}

} // namespace QuaFileFormat

namespace QuaFile {

const char* ResultText(RescanRecord::Result result)
{
    switch (result) {
    case RescanRecord::Result::Clean:
        return "clean";
    case RescanRecord::Result::Infected:
        return "infected";
    case RescanRecord::Result::Failed:
        break;
    }
    return "failed";
}

std::wstring QuarantineFile(const std::wstring& folder, const std::string& sourcePath, const std::wstring& threatName,
                            bool removeOriginal)
{
    WriteOptions options;
    options.removeOriginal = removeOriginal;
    return QuarantineFile(folder, sourcePath, threatName, options);
}

std::wstring QuarantineFile(const std::wstring& folder, const std::string& givenPath, const std::wstring& threatName,
                            const WriteOptions& options)
{
    if (givenPath.empty() || givenPath[0] != '/' || givenPath.find('\0') != std::string::npos) {
        throw std::runtime_error("cannot quarantine \"" + givenPath + "\": not an absolute path");
    }
    const std::string sourcePath = PlainSourcePath(givenPath);
    int error = 0;
    fs::UniqueFd in = fs::OpenReadAt(AT_FDCWD, sourcePath, error);
    if (!in.Valid()) {
        fs::ThrowErrno("cannot quarantine", sourcePath, error);
    }
    struct stat st = fs::Stat(in.Get(), sourcePath);
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("cannot quarantine \"" + sourcePath + "\": not a regular file");
    }
    RefuseFileOfTheFolder(folder, sourcePath);
    FdSource source(in.Get(), sourcePath);
    std::string leaf;
    std::wstring name =
        WriteNew(folder, source, sourcePath, st.st_mode, st.st_uid, st.st_gid, threatName, options, leaf);
    if (options.removeOriginal) {
        // Remove the original only when the path still names the file we read.
        struct stat now {};
        int failure = 0;
        if (::lstat(sourcePath.c_str(), &now) != 0) {
            failure = errno;
        } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            failure = ESTALE;
        } else if (::unlink(sourcePath.c_str()) != 0) {
            failure = errno;
        }
        if (failure != 0) {
            // Leave things as they were: the original stays, the copy goes.
            fs::UniqueFd dir = fs::OpenFolder(Narrow(fmt::NormaliseFolder(folder), "the quarantine folder"));
            fs::UnlinkAt(dir.Get(), leaf);
            fs::ThrowErrno("cannot remove the original", sourcePath, failure);
        }
    }
    return name;
}

// Stores bytes from memory. originalPath is only recorded and nothing is opened there, so
// removeOriginal has no effect; the process's effective user and group stand as owner.
std::wstring WriteItem(const std::wstring& folder, const std::vector<std::uint8_t>& content,
                       const std::string& originalPath, std::uint32_t mode, const std::wstring& threatName,
                       const WriteOptions& options)
{
    MemorySource source(content);
    std::string leaf;
    return WriteNew(folder, source, originalPath, mode, static_cast<std::uint32_t>(::geteuid()),
                    static_cast<std::uint32_t>(::getegid()), threatName, options, leaf);
}

QuarantineItem ReadInfo(const std::wstring& path)
{
    if (!IsItemName(path)) {
        Refuse(path, "not an absolute name ending in \".qua\"");
    }
    int error = 0;
    fs::UniqueFd fd = fs::OpenReadAt(AT_FDCWD, Narrow(path, "the item name"), error);
    if (!fd.Valid()) {
        // ELOOP is what an open that refuses links reports for one, and its system text would not
        // make that clear.
        Refuse(path, error == ELOOP ? "a symbolic link" : std::strerror(error));
    }
    // Only header and metadata are read: the content's length has been checked, its digest has
    // not.
    return QuarantineItem(fmt::ReadRecord(fd.Get(), path).fields);
}

// Collects the whole content before returning, so a digest mismatch throws and the caller gets
// none of the bytes.
std::vector<std::uint8_t> ReadContent(const std::wstring& path)
{
    if (!IsItemName(path)) {
        Refuse(path, "not an absolute name ending in \".qua\"");
    }
    int error = 0;
    fs::UniqueFd fd = fs::OpenReadAt(AT_FDCWD, Narrow(path, "the item name"), error);
    if (!fd.Valid()) {
        Refuse(path, error == ELOOP ? "a symbolic link" : std::strerror(error));
    }
    fmt::Record record = fmt::ReadRecord(fd.Get(), path);
    std::vector<std::uint8_t> content;
    // ReadRecord has already matched this size against the file's real length, so a false number
    // in the metadata cannot inflate the reservation.
    content.reserve(static_cast<std::size_t>(record.fields.size));
    fmt::ReadContent(fd.Get(), record,
                     [&](const std::uint8_t* data, std::size_t n) { content.insert(content.end(), data, data + n); });
    return content;
}

// Judges the text alone, without touching the disk. Walks the components so that "/q/../x.qua" is
// refused at its "..", while an empty component as in "/q//x.qua" passes.
bool IsItemName(const std::wstring& name)
{
    if (name.empty() || name[0] != L'/' || name.find(L'\0') != std::wstring::npos) {
        return false;
    }
    std::size_t start = 1;
    while (true) {
        std::size_t slash = name.find(L'/', start);
        // For the last component slash is npos; the count is then huge and substr cuts it to what
        // is left.
        std::wstring_view part = std::wstring_view(name).substr(start, slash - start);
        if (part == L"." || part == L"..") {
            return false;
        }
        if (slash == std::wstring::npos) {
            return part.size() > 4 && part.substr(part.size() - 4) == L".qua";
        }
        start = slash + 1;
    }
}

} // namespace QuaFile

} // namespace Nimbex::Utilities
