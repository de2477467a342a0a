#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Pelgrin/QuaFileCrypto.h"
#include "QuaFileFormat.h"

namespace Nimbex::Utilities {

// An item's original content, read straight from its open ".qua" file and
// de-neutralised on the fly at any offset, so that a reader (the scan
// engine) needs no copy of it. It checks the content's SHA-256 on the way:
// reads that continue where the checked part ends extend it, and Verify reads
// whatever the reads skipped. Memory use does not depend on the content's size.
class QuaContentSource {
public:
    // The record must be the file's own and outlive the source; shownName
    // names the file in errors.
    QuaContentSource(int fd, const QuaFileFormat::Record& record, std::string shownName);

    std::uint64_t Size() const { return record.fields.size; }

    // Fills out with up to size bytes of content at offset; fewer only at the
    // end. Throws std::runtime_error when the file cannot be read or is shorter
    // than its record says.
    std::size_t Read(std::uint8_t* out, std::size_t size, std::uint64_t offset);

    // Checks that the whole content matches the recorded SHA-256, reading the
    // parts that no Read covered in order. Throws std::runtime_error.
    void Verify();

private:
    int fd;
    const QuaFileFormat::Record& record;
    std::string shown;
    QuaFileCrypto::Sha256 hash;
    std::uint64_t hashed = 0; // the content before this offset is in hash
};

} // namespace Nimbex::Utilities
