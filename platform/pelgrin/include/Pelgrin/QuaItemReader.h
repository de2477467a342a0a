#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuarantineItem.h"

namespace Nimbex::Utilities {

// One item of a quarantine folder, opened for reading: its metadata, the
// owner its original file had, and its original content at any offset,
// decoded on the fly from the ".qua" file (no copy of the content is made,
// whatever its size). One reader per thread.
class QuaItemReader {
public:
    // Why an id is not a readable item of the folder.
    class NotAnItem : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Opens the item named id (the absolute path of its ".qua" file) when it
    // is a regular ".qua" file directly inside folder (absolute); a symbolic
    // link is never followed. Throws NotAnItem naming the id and the fault.
    QuaItemReader(const std::wstring& folder, const std::wstring& id);
    ~QuaItemReader();
    QuaItemReader(const QuaItemReader&) = delete;
    QuaItemReader& operator=(const QuaItemReader&) = delete;

    const QuarantineItem::Fields& Fields() const;
    std::uint32_t OriginalUid() const;
    std::uint32_t OriginalGid() const;
    // What the item's last rescan found; nothing when none is recorded.
    const std::optional<QuaFile::RescanRecord>& LastRescan() const;

    // Fills out with up to size bytes of content at offset; fewer only at the
    // end, none at or past it. Throws std::runtime_error when the file cannot
    // be read or is shorter than its metadata says.
    std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
