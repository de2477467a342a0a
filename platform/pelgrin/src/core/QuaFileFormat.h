#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuaFileCrypto.h"
#include "Pelgrin/QuarantineItem.h"
#include "QuaFileSystem.h"

// What the store needs of the ".qua" format beyond the public API: records
// read from open descriptors, streamed content, in-place rewrites.
namespace Nimbex::Utilities::QuaFileFormat {

inline constexpr std::size_t HeaderSize = 16;
// The one read that normally gets the header and the whole metadata.
inline constexpr std::size_t FirstRead = 4096;
inline constexpr std::uint32_t MaxMetadata = 1u << 20;

struct Record {
    QuarantineItem::Fields fields;
    QuaFileCrypto::Key key{};
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t contentOffset = 0;
    // The file name and the threat name as stored (UTF-8).
    std::string fileNameText;
    std::string threatNameText;
    // The last rescan, when the item has one recorded (not read for the list).
    std::optional<QuaFile::RescanRecord> rescan;
};

// Reads the header and metadata of the open file (a regular file is
// required). name becomes the item's file path. Throws std::runtime_error for
// foreign, truncated, malformed or unknown-version files.
Record ReadRecord(int fd, const std::wstring& name);

// The item of the store's list that the open file folder/leaf holds, read
// as ReadRecord does; the item takes its texts as UTF-8 straight from the
// metadata, without wide texts or copies in a record. The name is made
// (nameOf()) only for a refusal. Throws std::runtime_error as ReadRecord.
std::shared_ptr<QuarantineItem> ReadListedItem(int fd, const std::function<std::wstring()>& nameOf,
                                               std::string_view leaf,
                                               const std::shared_ptr<const std::wstring>& folder);

// Streams the de-neutralised content in pieces to sink, then checks the size
// and the SHA-256; throws std::runtime_error on a mismatch (after the sink has
// seen the bytes: a caller that must not expose bad content buffers it).
void ReadContent(int fd, const Record& record, const std::function<void(const std::uint8_t*, std::size_t)>& sink);

// A copy of an item with a new clean flag and a rescan's record, written under a temporary name
// in the item's folder and not yet in the item's place. Going without
// Commit removes the temporary file. Rewrites of many items write all their
// copies first, flush them, swap each in and flush the folder once, so that
// each update stays atomic and is durable once the folder is flushed. The
// copy keeps the old file's owner, group and mode (never set-id bits) as far
// as this process may give them: all of them as root; its own file's group
// where it is a member of it; a copy of another user's file becomes this
// process's, 0600 (so root's items are for root to rewrite).
class CleanRewrite {
public:
    // Writes the copy of the open current file fd. Throws std::runtime_error.
    CleanRewrite(int dirFd, int fd, const Record& record, bool clean, const QuaFile::RescanRecord& rescan);
    ~CleanRewrite();
    CleanRewrite(const CleanRewrite&) = delete;
    CleanRewrite& operator=(const CleanRewrite&) = delete;

    // Flushes the copy's bytes. Throws std::runtime_error.
    void Flush();
    // Swaps the copy in for dirFd/leaf (the old file goes); the folder is
    // not flushed here. Gives the new record. Throws std::runtime_error;
    // when the item vanished meanwhile it is not brought back.
    const Record& Commit(const std::string& leaf);

private:
    int dirFd;
    Record updated;
    std::string shown;
    std::string tempLeaf;
    QuaFileSystem::UniqueFd out;
    bool remove = true; // tempLeaf is still ours to remove
};

// Replaces dirFd/leaf by a copy whose clean flag and rescan are the given ones, atomically
// (temporary file, flush, swap, flush of the folder). The open fd is the
// current file. Gives the new record. Throws std::runtime_error; when the
// item vanished meanwhile it is not brought back.
Record RewriteClean(int dirFd, const std::string& leaf, int fd, const Record& record, bool clean,
                    const QuaFile::RescanRecord& rescan);

// The last component (bytes) of name when name is syntactically an item of
// folder: folder + "/" + a leaf without "/" ending in ".qua". Nothing else is checked.
std::optional<std::string> LeafInFolder(const std::wstring& folder, const std::wstring& name);

// True for a leaf that ends in ".qua" and has something before it.
bool IsItemLeaf(const std::string& leaf);

// True for the names under which the writer and the rewrite make their
// temporary files: ".<32 hex digits>.tmp" (and ".<32 hex>.<8 hex>.tmp" of
// earlier rewrites).
bool IsTemporaryLeaf(const std::string& leaf);

// A folder path without trailing separators ("/" stays "/").
std::wstring NormaliseFolder(const std::wstring& folder);

} // namespace Nimbex::Utilities::QuaFileFormat
