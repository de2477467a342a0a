/*
 * Writes a quarantined item's content back to the absolute path it came from. The path is split
 * and checked, then its folders are opened one by one, and from there the work goes through the
 * parent folder's descriptor instead of resolving the path again. The content lands in a temporary
 * file beside the target, which gets its owner, mode and sync before it is renamed into place.
 * Failures leave as exceptions, and until the rename has succeeded they also remove the temporary
 * file.
 */
#include "Restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "QuaFileSystem.h"

namespace Nimbex::Utilities::Restore {

namespace {

namespace fs = QuaFileSystem;

std::vector<std::string> SplitAbsolute(const std::string& path)
{
    // A NUL has to be refused here because c_str() would later cut the component short at it.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        throw std::runtime_error("cannot restore to \"" + path + "\": not an absolute path");
    }
    std::vector<std::string> parts;
    std::size_t start = 1;
    // With a trailing slash start equals the size once, which gives an empty part and ends the
    // loop.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string part = path.substr(start, slash - start);
        if (part == "." || part == "..") {
            throw std::runtime_error("cannot restore to \"" + path + "\": it holds a \".\" or \"..\" component");
        }
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        start = slash + 1;
    }
    // "/" leaves no parts, and "/a/" would otherwise be taken for a file named "a".
    if (parts.empty() || path.back() == '/') {
        throw std::runtime_error("cannot restore to \"" + path + "\": no file name");
    }
    return parts;
}

// Opens (and where missing creates) each folder from "/" down, never
// following a symbolic link. Gives a readable descriptor of the last folder.
fs::UniqueFd OpenParent(const std::vector<std::string>& parts, const std::string& shown,
                        const QuaFileFormat::Record& record)
{
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        fs::ThrowErrno("cannot open", "/", errno);
    }
    fs::UniqueFd current(root);
    const bool asRoot = ::geteuid() == 0;
    // Stops before the file name: for "/a/b/c" it opens "a" and then "b", the last folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const bool last = i + 2 == parts.size();
        // The last folder is synced after the rename, which an O_PATH descriptor does not allow.
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.Get(), parts[i].c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means another process made the folder first; the open below still checks what
            // it is.
            if (::mkdirat(current.Get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
                fs::ThrowErrno("cannot create a folder for", shown, errno);
            }
            fd = ::openat(current.Get(), parts[i].c_str(), flags);
            if (fd >= 0 && asRoot &&
                ::fchownat(current.Get(), parts[i].c_str(), record.uid, record.gid, AT_SYMLINK_NOFOLLOW) != 0) {
                // Saved first, since close may change errno.
                int error = errno;
                ::close(fd);
                fs::ThrowErrno("cannot set the owner of a folder for", shown, error);
            }
        }
        if (fd < 0) {
            int error = errno;
            if (error == ELOOP || error == ENOTDIR) {
                throw std::runtime_error("cannot restore to \"" + shown + "\": \"" + parts[i] +
                                         "\" is a symbolic link or not a folder");
            }
            fs::ThrowErrno("cannot open a folder of", shown, error);
        }
        current = fs::UniqueFd(fd);
    }
    // For a file directly under "/" the loop does not run, and the O_PATH descriptor of the root
    // could not be synced.
    if (parts.size() == 1) {
        current = fs::OpenFolder("/");
    }
    return current;
}

// Unlinks the temporary name on leaving the scope unless disarmed. The descriptor is borrowed, so
// the folder must be declared before this object and outlive it.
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

} // namespace

void RestoreItem(int quaFd, const QuaFileFormat::Record& record)
{
    const std::string& target = record.fields.originalPath;
    const std::vector<std::string> parts = SplitAbsolute(target);
    const std::string& leaf = parts.back();
    fs::UniqueFd dir = OpenParent(parts, target, record);

    struct stat st {};
    int error = 0;
    // Refuses early, before any content is read.
    if (fs::StatAt(dir.Get(), leaf, st, error)) {
        throw std::runtime_error("cannot restore to \"" + target + "\": something is already there");
    }
    if (error != ENOENT) {
        fs::ThrowErrno("cannot restore to", target, error);
    }

    std::uint8_t suffix[6];
    QuaFileCrypto::RandomBytes(suffix, sizeof suffix);
    // Kept short so that a long file name still fits the folder's name limit.
    std::string tempName =
        fs::Concat({".", std::string_view(leaf).substr(0, 160), ".", fs::Hex(suffix, sizeof suffix), ".restoring"});
    // Stays at 0600 until the content is complete and checked.
    fs::UniqueFd out = fs::CreateExclusiveAt(dir.Get(), tempName, 0600, target);
    TempFile temp(dir.Get(), tempName);
    // ReadContent checks the SHA-256 at the end; the temporary file is only
    // renamed after that check, so bad content never appears at the target.
    QuaFileFormat::ReadContent(quaFd, record, [&](const std::uint8_t* data, std::size_t size) {
        fs::WriteFull(out.Get(), data, size, target);
    });
    // Without root the set-id and sticky bits are dropped: 04755 becomes 0755.
    mode_t mode = record.fields.mode & 0777;
    if (::geteuid() == 0) {
        if (::fchown(out.Get(), record.uid, record.gid) != 0) {
            fs::ThrowErrno("cannot set the owner of", target, errno);
        }
        // Set-id bits come back only together with the original owner.
        mode = record.fields.mode & 07777;
    }
    // Must follow fchown, which can clear the set-id bits.
    if (::fchmod(out.Get(), mode) != 0) {
        fs::ThrowErrno("cannot set the mode of", target, errno);
    }
    // Synced before the rename, so that a crash cannot leave the target name on unwritten content.
    fs::Sync(out.Get(), target);
    out.Close(target);
    // The target was free when checked above but may have been taken since, hence the no-replace
    // rename.
    fs::RenameNoReplace(dir.Get(), tempName, dir.Get(), leaf, target);
    temp.Disarm();
    // Makes the new name durable; if this throws, the restored file is already in place.
    fs::Sync(dir.Get(), target);
}

} // namespace Nimbex::Utilities::Restore
