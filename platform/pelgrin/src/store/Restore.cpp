#include "Restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "QuaFileSystem.h"
#include "RestoreParts.h"

namespace Nimbex::Utilities::Restore {

namespace {

namespace fs = QuaFileSystem;
using namespace Parts;

// Makes a folder that mkdirat has just created owned by the item's owner,
// through the descriptor: a name can be swapped between two calls, the open
// folder cannot. What was opened must still be the folder just made (ours,
// empty), not one put in its place meanwhile.
void GiveCreatedFolder(int fd, const std::string& shown, const QuaFileFormat::Record& record)
{
    struct stat st = fs::Stat(fd, shown);
    bool empty = true;
    fs::ForEachEntry(fd, shown, [&](const std::string&, unsigned char) { empty = false; });
    if (!S_ISDIR(st.st_mode) || fs::OwnerOf(fd) != fs::EffectiveUser() || !empty) {
        throw std::runtime_error("cannot restore to \"" + shown + "\": a folder it created was replaced");
    }
    if (int error = fs::SetOwner(fd, record.uid, record.gid); error != 0) {
        fs::ThrowErrno("cannot set the owner of a folder for", shown, error);
    }
}

// Opens (and where missing creates) each folder from the root down, never
// following a symbolic link. Gives a readable descriptor of the last folder.
fs::UniqueFd OpenParent(const QuaPaths::Split& split, const std::string& shown, const QuaFileFormat::Record& record)
{
    const std::vector<std::string>& parts = split.parts;
    fs::UniqueFd current = fs::OpenRoot(split.root);
    const bool asRoot = fs::MayGiveAway();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const bool last = i + 2 == parts.size();
        bool created = false;
        int error = 0;
        fs::UniqueFd fd = fs::OpenFolderAt(current.Get(), parts[i], last, shown, created, error);
        if (!fd.Valid()) {
            if (error == ELOOP || error == ENOTDIR) {
                throw std::runtime_error("cannot restore to \"" + shown + "\": \"" + parts[i] +
                                         "\" is a symbolic link or not a folder");
            }
            fs::ThrowErrno("cannot open a folder of", shown, error);
        }
        current = std::move(fd);
        if (created && asRoot) {
            GiveCreatedFolder(current.Get(), shown, record);
        }
    }
    if (parts.size() == 1) {
        current = fs::OpenFolder(split.root);
    }
    return current;
}

// The restore's temporary file beside the target: ".<leaf>.<12 hex>.restoring",
// the leaf cut short so that a long file name still fits the folder's limit.
constexpr std::size_t StemBytes = 160;
constexpr std::size_t SuffixBytes = 6;
constexpr std::string_view TempEnd = ".restoring";

std::string TempPrefix(const std::string& leaf)
{
    return fs::Concat({".", std::string_view(leaf).substr(0, StemBytes), "."});
}

bool IsTempOf(const std::string& name, const std::string& prefix)
{
    return name.size() == prefix.size() + 2 * SuffixBytes + TempEnd.size() && name.starts_with(prefix) &&
           name.ends_with(TempEnd) && fs::IsLowerHex(std::string_view(name).substr(prefix.size(), 2 * SuffixBytes));
}

// A file a restore made: of the restoring user, or (as root) given to the
// item's owner.
bool MadeByARestore(const struct stat& st, const QuaFileFormat::Record& record)
{
    const std::uint32_t owner = static_cast<std::uint32_t>(st.st_uid);
    return owner == fs::EffectiveUser() || (fs::MayGiveAway() && owner == record.uid);
}

// Removes the temporary files that killed restores of this target left
// beside it. Best effort: a folder that cannot be listed keeps them.
void RemoveLeftovers(int dirFd, const std::string& leaf, const std::string& shown, const QuaFileFormat::Record& record)
{
    const std::string prefix = TempPrefix(leaf);
    std::vector<std::string> found;
    try {
        fs::ForEachEntry(dirFd, shown, [&](const std::string& name, unsigned char type) {
            if ((type == fs::EntryRegular || type == fs::EntryUnknown) && IsTempOf(name, prefix)) {
                found.push_back(name);
            }
        });
    } catch (const std::runtime_error&) {
        return;
    }
    for (const auto& name : found) {
        fs::RemoveStaleTemporary(dirFd, name, [&](const struct stat& st) { return MadeByARestore(st, record); });
    }
}

class TempFile {
public:
    TempFile(int dirFd, std::string name) : dirFd(dirFd), name(std::move(name)) {}
    ~TempFile()
    {
        if (armed) {
            fs::UnlinkAt(dirFd, name);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void Disarm() { armed = false; }
    const std::string& Name() const { return name; }

private:
    int dirFd;
    std::string name;
    bool armed = true;
};

// Writes the content into dirFd/leaf (free or holding the content already,
// else it fails untouched) by the rules of RestoreItem. shown names the
// target in messages. Gives the device and inode of the file written, or
// nothing when the content was there already.
std::optional<std::pair<dev_t, ino_t>> WriteAt(int dirFd, const std::string& leaf, const std::string& shown, int quaFd,
                                               const QuaFileFormat::Record& record)
{
    RemoveLeftovers(dirFd, leaf, shown, record);

    struct stat st {};
    int error = 0;
    if (fs::StatAt(dirFd, leaf, st, error)) {
        if (HoldsTheContent(dirFd, leaf, st, record)) {
            return std::nullopt;
        }
        throw std::runtime_error("cannot restore to \"" + shown + "\": something is already there");
    }
    if (error != ENOENT) {
        fs::ThrowErrno("cannot restore to", shown, error);
    }

    std::uint8_t suffix[SuffixBytes];
    QuaFileCrypto::RandomBytes(suffix, sizeof suffix);
    std::string tempName = fs::Concat({TempPrefix(leaf), QuaFileCrypto::Hex(suffix, sizeof suffix), TempEnd});
    fs::UniqueFd out = fs::CreateExclusiveAt(dirFd, tempName, 0600, shown);
    TempFile temp(dirFd, tempName);
    // ReadContent checks the SHA-256 at the end; the temporary file is only
    // renamed after that check, so bad content never appears at the target.
    QuaFileFormat::ReadContent(quaFd, record, [&](const std::uint8_t* data, std::size_t size) {
        fs::WriteFull(out.Get(), data, size, shown);
    });
    mode_t mode = record.fields.mode & 0777;
    if (fs::MayGiveAway()) {
        if (int error = fs::SetOwner(out.Get(), record.uid, record.gid); error != 0) {
            fs::ThrowErrno("cannot set the owner of", shown, error);
        }
        // Set-id bits come back only together with the recorded owner, and
        // only when the file really has it now (some file systems ignore a
        // chown without an error).
        struct stat given = fs::Stat(out.Get(), shown);
        if (static_cast<std::uint32_t>(given.st_uid) == record.uid &&
            static_cast<std::uint32_t>(given.st_gid) == record.gid) {
            mode = record.fields.mode & 07777;
        }
    }
    if (int error = fs::SetMode(out.Get(), mode); error != 0) {
        fs::ThrowErrno("cannot set the mode of", shown, error);
    }
    fs::Sync(out.Get(), shown);
    const struct stat written = fs::Stat(out.Get(), shown);
    out.Close(shown);
    fs::RenameNoReplace(dirFd, tempName, dirFd, leaf, shown);
    temp.Disarm();
    fs::Sync(dirFd, shown);
    return std::make_pair(written.st_dev, written.st_ino);
}

} // namespace

namespace Parts {

QuaPaths::Split SplitAbsolute(const std::string& path)
{
    QuaPaths::Split split = QuaPaths::SplitPath(path);
    if (split.kind == QuaPaths::Kind::None) {
        if (!path.empty() && path.find('\0') == std::string::npos && QuaPaths::StartsAbsolute(path)) {
            throw std::runtime_error("cannot restore to \"" + path +
                                     "\": it holds an empty, \".\" or \"..\" component or no file name");
        }
        throw std::runtime_error("cannot restore to \"" + path + "\": not an absolute path");
    }
    if (split.kind != QuaPaths::Native) {
        throw std::runtime_error("cannot restore to \"" + path + "\": not an absolute path of this system (" +
                                 (split.kind == QuaPaths::Kind::Windows ? "a Windows path" : "a POSIX path") + ")");
    }
    return split;
}

// True when dirFd/leaf (st from lstat) is a regular file of the item's size
// and SHA-256, of the owner a restore gives it: the item was restored
// already (by a run that stopped before the item left the quarantine).
// Flushes it and the folder (unless only looking: sync false), since the
// caller may now remove the item.
bool HoldsTheContent(int dirFd, const std::string& leaf, const struct stat& st, const QuaFileFormat::Record& record,
                     bool sync)
{
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.fields.size ||
        !MadeByARestore(st, record)) {
        return false;
    }
    int error = 0;
    fs::UniqueFd fd = fs::OpenReadAt(dirFd, leaf, error);
    if (!fd.Valid()) {
        return false;
    }
    struct stat opened = fs::Stat(fd.Get(), leaf);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return false;
    }
    QuaFileCrypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t offset = 0;
    while (std::size_t n = fs::PreadFull(fd.Get(), buffer.data(), buffer.size(), offset, leaf)) {
        hash.Update(buffer.data(), n);
        offset += n;
    }
    if (offset != record.fields.size || hash.Final() != record.fields.sha256) {
        return false;
    }
    if (sync) {
        fs::Sync(fd.Get(), leaf);
        fs::Sync(dirFd, leaf);
    }
    return true;
}

// The text fs::ThrowErrno would throw.
std::string ErrnoText(const std::string& call, const std::string& path, int error)
{
    try {
        fs::ThrowErrno(call, path, error);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return {};
}

} // namespace Parts

void RestoreItem(int quaFd, const QuaFileFormat::Record& record)
{
    const std::string& target = record.fields.originalPath;
    const QuaPaths::Split split = SplitAbsolute(target);
    fs::UniqueFd dir = OpenParent(split, target, record);
    WriteAt(dir.Get(), split.parts.back(), target, quaFd, record);
}

} // namespace Nimbex::Utilities::Restore
