// Rewrites an item with a new clean flag and a rescan's record: a copy
// under a temporary name that keeps the old file's ownership, then swapped
// in for the item.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "QuaFileFormat.h"
#include "QuaFileShared.h"
#include "QuaFileSystem.h"
#include "QuaMetadata.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
using QuaFileShared::Chunk;
using QuaFileShared::EncodeHeader;
using QuaFileShared::RandomHex;
using QuaMetadata::Refuse;
using QuaMetadata::ShowPath;

// A copy of an item keeps the old file's owner, group and mode (never set-id
// bits) as far as this process may give them: root gives all three; the
// owner keeps its own file, with the group where it is a member of it (else
// with no access for a group); a copy of another user's item becomes this
// process's own, 0600. Root's items are therefore rewritten by root only.
void KeepOwnership(int oldFd, int newFd, const std::string& shown)
{
    const struct stat old = fs::Stat(oldFd, shown);
    mode_t mode = old.st_mode & 0777;
    const std::uint32_t oldOwner = static_cast<std::uint32_t>(old.st_uid);
    const std::uint32_t oldGroup = static_cast<std::uint32_t>(old.st_gid);
    if (fs::MayGiveAway()) {
        if (int error = fs::SetOwner(newFd, oldOwner, oldGroup); error != 0) {
            fs::ThrowErrno("cannot set the owner of", shown, error);
        }
    } else if (oldOwner == fs::EffectiveUser()) {
        if (oldGroup != fs::EffectiveGroup() && fs::SetOwner(newFd, fs::NoOwner, oldGroup) != 0) {
            mode &= 0707;
        }
    } else {
        mode = 0600;
    }
    if (int error = fs::SetMode(newFd, mode); error != 0) {
        fs::ThrowErrno("cannot set the mode of", shown, error);
    }
}

} // namespace

namespace QuaFileFormat {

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
        fs::StartWriteBack(out.Get());
    } catch (...) {
        fs::UnlinkAt(dirFd, tempLeaf);
        throw;
    }
}

CleanRewrite::~CleanRewrite()
{
    if (remove) {
        fs::UnlinkAt(dirFd, tempLeaf);
    }
}

void CleanRewrite::Flush()
{
    fs::Sync(out.Get(), shown);
    out.Close(shown);
}

const Record& CleanRewrite::Commit(const std::string& leaf)
{
    int error = 0;
    if (fs::RenameExchange(dirFd, tempLeaf, leaf, error)) {
        // The temporary name now holds the old file; it is removed with this object.
    } else if (error == EINVAL || error == ENOSYS) {
        // No atomic swap on this file system: replace, but never bring back a
        // file that is gone.
        struct stat st {};
        if (!fs::StatAt(dirFd, leaf, st, error)) {
            fs::ThrowErrno("cannot update", shown, error);
        }
        if (int failure = fs::ReplaceAt(dirFd, tempLeaf, leaf); failure != 0) {
            fs::ThrowErrno("cannot update", shown, failure);
        }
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

} // namespace Nimbex::Utilities
