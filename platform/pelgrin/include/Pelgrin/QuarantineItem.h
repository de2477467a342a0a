#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Ostrel/NxTime.h"

namespace Nimbex::Utilities {

// The description of one quarantined item, as read from its ".qua" metadata.
// A value: copies are independent; every operation is const and thread-safe.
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
    explicit QuarantineItem(Fields fields);

    const std::wstring& GetFilePath() const { return fields.filePath; }
    const std::wstring& GetSourceFileName() const { return fields.sourceFileName; }
    const NxTime& GetTimeStamp() const { return fields.timeStamp; }
    bool IsClean() const { return fields.clean; }
    ItemType GetType() const { return fields.type; }
    const std::string& GetOriginalPath() const { return fields.originalPath; }
    const std::wstring& GetThreatName() const { return fields.threatName; }
    std::uint64_t GetSize() const { return fields.size; }
    const Sha256& GetSha256() const { return fields.sha256; }
    std::uint32_t GetMode() const { return fields.mode; }
    const Fields& GetFields() const { return fields; }

private:
    Fields fields;
};

} // namespace Nimbex::Utilities
