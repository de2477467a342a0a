#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Ostrel/NxTime.h"

namespace Nimbex::Utilities {

// The description of one quarantined item, as read from its ".qua" metadata.
// A value: copies are independent; every operation is const and thread-safe.
// Its texts are held compactly in one block (the folder part of the path is
// shared by the items of one folder) and given out as new strings.
class QuarantineItem {
public:
    // A fixed underlying type, so that a value read from elsewhere outside the
    // three named ones is still a valid value (shown as a file).
    enum ItemType : int { File = 0, Mail = 1, Url = 2 };
    using Sha256 = std::array<std::uint8_t, 32>;

    struct Fields {
        std::wstring filePath;       // absolute path of the ".qua" file: the item's name
        std::wstring sourceFileName; // the quarantined file's name, for display
        std::string originalPath;    // where it came from, byte-exact
        std::wstring threatName;
        NxTime timeStamp; // when it was quarantined
        bool clean = false;
        ItemType type = File;
        std::uint64_t size = 0; // content size in bytes
        Sha256 sha256{};        // of the content
        std::uint32_t mode = 0; // original file mode bits
    };

    QuarantineItem() = default;
    QuarantineItem(const QuarantineItem& other);
    QuarantineItem& operator=(const QuarantineItem& other);
    QuarantineItem(QuarantineItem&&) noexcept = default;
    QuarantineItem& operator=(QuarantineItem&&) noexcept = default;
    explicit QuarantineItem(const Fields& fields);
    // As above; the folder part of the path is shared with `folder` when the
    // path is *folder + "/" + a last component (on Windows "\\" or "/").
    QuarantineItem(const Fields& fields, const std::shared_ptr<const std::wstring>& folder);
    // As above from UTF-8 texts, without wide round trips: the path is
    // *folder + the system's separator + leaf (leaf valid UTF-8 without a
    // separator; folder not null),
    // fileName and threatName valid UTF-8, originalPath the bytes. The
    // fields' filePath, sourceFileName, threatName and originalPath are not
    // read.
    QuarantineItem(const Fields& fields, std::string_view leaf, std::string_view fileName, std::string_view threatName,
                   std::string_view originalPath, const std::shared_ptr<const std::wstring>& folder);

    std::wstring GetFilePath() const;
    std::wstring GetSourceFileName() const;
    const NxTime& GetTimeStamp() const { return timeStamp; }
    bool IsClean() const { return clean; }
    ItemType GetType() const { return type; }
    std::string GetOriginalPath() const;
    std::wstring GetThreatName() const;
    std::uint64_t GetSize() const { return size; }
    const Sha256& GetSha256() const { return sha256; }
    std::uint32_t GetMode() const { return mode; }
    Fields GetFields() const;
    // The file name and the threat name in the compact form (UTF-8 for text
    // that has one) and the original path's bytes, without copies: for
    // searching many items. Valid as long as the item.
    std::string_view SourceFileNameText() const { return Block().substr(leafEnd, nameEnd - leafEnd); }
    std::string_view ThreatNameText() const { return Block().substr(nameEnd, threatEnd - nameEnd); }
    std::string_view OriginalPathBytes() const { return Block().substr(threatEnd); }

    // The last component of the path in the item's compact form (UTF-8 when
    // the path has one): equal for equal paths, for lookups by name.
    std::string_view GetLeafKey() const { return std::string_view(text.get(), leafEnd); }
    // The same key for a path.
    static std::string LeafKeyOf(std::wstring_view path);
    // True when the file path comes before the other's, as comparing the
    // GetFilePath() strings tells, mostly without building them.
    bool FilePathBefore(const QuarantineItem& other) const;
    // Items of one group (same non-null value) are ordered by FilePathBefore
    // as their leaf keys compare; null for an item not ordered that way.
    const void* LeafOrderGroup() const { return plainLeaf ? folder.get() : nullptr; }

private:
    std::shared_ptr<const std::wstring> folder; // the path before its last separator; none without one
    // Takes the block as the item's texts.
    void Keep(std::string_view block);
    std::string_view Block() const { return {text.get(), textEnd}; }

    // The last component of the path, the file name and the threat name in
    // the compact form, then the original path's bytes: an exact block, not
    // a string, whose own size and spare room would cost every item.
    std::unique_ptr<char[]> text;
    std::uint32_t textEnd = 0;
    std::uint32_t leafEnd = 0;
    std::uint32_t nameEnd = 0;
    std::uint32_t threatEnd = 0;
    bool plainLeaf = true; // the leaf's key is its UTF-8 form
    bool clean = false;
    bool backslash = false; // the separator before the leaf is "\\" (Windows), not "/"
    ItemType type = File;
    NxTime timeStamp;
    std::uint64_t size = 0;
    Sha256 sha256{};
    std::uint32_t mode = 0;
};

} // namespace Nimbex::Utilities
