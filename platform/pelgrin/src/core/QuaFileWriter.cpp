// Writes new items: quarantines a file (or given bytes) into a folder under
// a new name, through a temporary file, and removes the original when asked.

#include "Pelgrin/QuaFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Ostrel/Text.h"
#include "QuaFileFormat.h"
#include "QuaFileShared.h"
#include "QuaFileSystem.h"
#include "QuaMetadata.h"
#include "QuaPaths.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using QuaFileShared::Chunk;
using QuaFileShared::EncodeHeader;
using QuaFileShared::Narrow;
using QuaFileShared::RandomHex;
using QuaMetadata::LatestTime;

std::string DisplayName(const std::string& originalPath)
{
    auto slash = QuaPaths::LastSeparator(originalPath);
    return slash == std::string::npos ? originalPath : originalPath.substr(slash + 1);
}

// True for a plain absolute path of this system, the only kind it records.
bool IsNativePath(const std::string& path)
{
    return QuaPaths::SplitPath(path).kind == QuaPaths::Native;
}

// The folder part of path up to its last separator at slash: a root keeps
// its separator ("/", "C:\"); on Windows every folder does, which the
// system accepts.
std::string FolderOf(const std::string& path, std::size_t slash)
{
    if (QuaPaths::Native == QuaPaths::Kind::Windows) {
        return path.substr(0, slash + 1);
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The path to read and record for a source given by an absolute path: the
// path itself when it is plain, else its folder as the system resolves it
// (a ".." after a symbolic link leads where the link does) and its last
// component, so that the item names the file that is read.
std::string PlainSourcePath(const std::string& path)
{
    if (IsNativePath(path)) {
        return QuaPaths::Join(QuaPaths::SplitPath(path)); // one separator on Windows
    }
    const std::size_t slash = QuaPaths::LastSeparator(path);
    const std::string leaf = path.substr(slash + 1);
    if (!QuaMetadata::IsFileName(leaf)) {
        throw std::runtime_error("cannot quarantine \"" + path + "\": not the path of a file");
    }
    const std::string base = fs::ResolvedFolder(FolderOf(path, slash), path);
    return base + (!base.empty() && QuaPaths::IsSeparator(base.back()) ? "" : std::string(1, QuaPaths::Separator)) +
           leaf;
}

// Where the content of a new item comes from.
class Source {
public:
    virtual ~Source() = default;
    // Fills up to size bytes at offset; fewer only at the end.
    virtual std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset) = 0;
};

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

class MemorySource : public Source {
public:
    explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes(bytes) {}
    std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset) override
    {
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

QuaFileCrypto::Digest HashSource(Source& source, std::uint64_t& size)
{
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(Chunk);
    size = 0;
    while (std::size_t n = source.Read(buffer.data(), buffer.size(), size)) {
        hash.Update(buffer.data(), n);
        size += n;
    }
    return hash.Final();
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
    if (!fs::MayGiveAway()) {
        return;
    }
    const struct stat folder = fs::Stat(dirFd, shown);
    if (folder.st_uid == 0) {
        return;
    }
    gid_t group = folder.st_gid;
    fs::PrimaryGroup(folder.st_uid, group);
    if (int error = fs::SetOwner(fd, 0, group); error != 0) {
        fs::ThrowErrno("cannot set the owner of", shown, error);
    }
    if (int error = fs::SetMode(fd, 0640); error != 0) {
        fs::ThrowErrno("cannot set the mode of", shown, error);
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
        hash.Update(buffer.data(), n);
        QuaFileCrypto::ApplyKeyStream(buffer.data(), n, record.key, offset);
        fs::WriteFull(fd, buffer.data(), n, shown);
        offset += n;
    }
    if (offset != record.fields.size || hash.Final() != record.fields.sha256) {
        throw std::runtime_error("the file changed while it was being quarantined");
    }
}

std::wstring WriteNew(const std::wstring& folderIn, Source& source, const std::string& originalPath, std::uint32_t mode,
                      std::uint32_t uid, std::uint32_t gid, const std::wstring& threatName,
                      const QuaFile::WriteOptions& options, std::string& finalLeaf)
{
    // A reader refuses any other path: the item would be lost.
    if (!IsNativePath(originalPath)) {
        throw std::runtime_error("cannot quarantine \"" + originalPath +
                                 "\": not an absolute path without empty, \".\" or \"..\" components");
    }
    const std::wstring folder = fmt::NormaliseFolder(folderIn);
    if (!QuaPaths::StartsAbsolute(std::wstring_view(folder))) {
        throw std::runtime_error("the quarantine folder must be an absolute path");
    }
    const std::string folderBytes = Narrow(folder, "the quarantine folder");
    fmt::Record record;
    auto& f = record.fields;
    f.originalPath = QuaPaths::Join(QuaPaths::SplitPath(originalPath));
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
    const std::string separator = QuaPaths::IsRoot(folder) ? "" : std::string(1, QuaPaths::Separator);
    const std::string shown = folderBytes + separator + finalLeaf;
    fs::UniqueFd out = fs::CreateExclusiveAt(dir.Get(), tempLeaf, 0600, folderBytes + separator + tempLeaf);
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
    return folder + (QuaPaths::IsRoot(folder) ? L"" : std::wstring(1, QuaPaths::WideSeparator)) +
           Text::FromUtf8(finalLeaf);
}

// A file that lies in the quarantine folder itself is one of its items (or
// a writer's temporary file): wrapping it in a new item and removing it would
// turn the item into an item of an item. The folders are compared as the
// system finds them (device and inode), so that links, "." and ".." in either
// path change nothing.
void RefuseFileOfTheFolder(const std::wstring& folder, int parentFd, const std::string& sourcePath)
{
    const std::string folderBytes = Narrow(fmt::NormaliseFolder(folder), "the quarantine folder");
    int error = 0;
    const fs::UniqueFd quarantineFd = fs::TryOpenFolder(folderBytes, error);
    if (!quarantineFd.Valid()) {
        return; // no folder yet: the writer makes or refuses it
    }
    const struct stat quarantine = fs::Stat(quarantineFd.Get(), folderBytes);
    const struct stat sourceFolder = fs::Stat(parentFd, sourcePath);
    if (quarantine.st_dev == sourceFolder.st_dev && quarantine.st_ino == sourceFolder.st_ino) {
        throw std::runtime_error("cannot quarantine \"" + sourcePath + "\": it lies in the quarantine folder " +
                                 folderBytes + " itself (an item is not quarantined again)");
    }
}

} // namespace

namespace QuaFile {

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
    if (!QuaPaths::StartsAbsolute(givenPath) || givenPath.find('\0') != std::string::npos) {
        throw std::runtime_error("cannot quarantine \"" + givenPath + "\": not an absolute path");
    }
    if (options.refuseLinks && !IsNativePath(givenPath)) {
        throw std::runtime_error("cannot quarantine \"" + givenPath +
                                 "\": not a plain absolute path (empty, \".\" or \"..\" components)");
    }
    const std::string sourcePath = PlainSourcePath(givenPath);
    const std::size_t slash = QuaPaths::LastSeparator(sourcePath);
    const std::string leaf = sourcePath.substr(slash + 1);
    // The folder the file is read from and removed from: walked without a
    // link when asked, else as the system resolves it.
    fs::UniqueFd parent;
    if (options.refuseLinks) {
        parent = fs::OpenFolderWithoutLinks(sourcePath.substr(0, slash), sourcePath);
    } else {
        const std::string parentPath = FolderOf(sourcePath, slash);
        int error = 0;
        parent = fs::TryOpenFolder(parentPath, error);
        if (!parent.Valid()) {
            fs::ThrowErrno("cannot quarantine", sourcePath, error);
        }
    }
    int error = 0;
    fs::UniqueFd in = fs::OpenReadAt(parent.Get(), leaf, error);
    if (!in.Valid()) {
        if (error == ELOOP && options.refuseLinks) {
            throw std::runtime_error("cannot quarantine \"" + sourcePath + "\": it is a symbolic link");
        }
        fs::ThrowErrno("cannot quarantine", sourcePath, error);
    }
    return QuarantineOpenFile(folder, parent.Get(), leaf, in.Get(), sourcePath, threatName, options);
}

std::wstring QuarantineOpenFile(const std::wstring& folder, int parentFd, const std::string& leaf, int fd,
                                const std::string& sourcePath, const std::wstring& threatName,
                                const WriteOptions& options)
{
    const QuaPaths::Split split = QuaPaths::SplitPath(sourcePath);
    if (split.kind != QuaPaths::Native || split.parts.back() != leaf) {
        throw std::runtime_error("cannot quarantine \"" + sourcePath +
                                 "\": not an absolute path without empty, \".\" or \"..\" components");
    }
    struct stat st = fs::Stat(fd, sourcePath);
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("cannot quarantine \"" + sourcePath + "\": not a regular file");
    }
    RefuseFileOfTheFolder(folder, parentFd, sourcePath);
    FdSource source(fd, sourcePath);
    std::string itemLeaf;
    std::wstring name = WriteNew(folder, source, sourcePath, st.st_mode, fs::OwnerOf(fd), fs::GroupOf(fd), threatName,
                                 options, itemLeaf);
    if (options.removeOriginal) {
        // Remove the original only when its name still names the file we read.
        struct stat now {};
        int failure = 0;
        if (!fs::StatAt(parentFd, leaf, now, failure)) {
        } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            failure = EBUSY; // another file took the name meanwhile
        } else {
            failure = fs::UnlinkAt(parentFd, leaf);
        }
        if (failure != 0) {
            // Leave things as they were: the original stays, the copy goes.
            fs::UniqueFd dir = fs::OpenFolder(Narrow(fmt::NormaliseFolder(folder), "the quarantine folder"));
            fs::UnlinkAt(dir.Get(), itemLeaf);
            fs::ThrowErrno("cannot remove the original", sourcePath, failure);
        }
    }
    return name;
}

std::wstring WriteItem(const std::wstring& folder, const std::vector<std::uint8_t>& content,
                       const std::string& originalPath, std::uint32_t mode, const std::wstring& threatName,
                       const WriteOptions& options)
{
    MemorySource source(content);
    std::string leaf;
    return WriteNew(folder, source, originalPath, mode, fs::EffectiveUser(), fs::EffectiveGroup(), threatName, options,
                    leaf);
}

} // namespace QuaFile

} // namespace Nimbex::Utilities
