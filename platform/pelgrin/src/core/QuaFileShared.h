#pragma once

// What the parts of the ".qua" code share: the file's magic, the size of
// the pieces content is copied in, the header as the writer and the rewrite
// write it, and random names.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "Ostrel/Text.h"
#include "QuaFileFormat.h"

namespace Nimbex::Utilities::QuaFileShared {

inline constexpr char Magic[8] = {'\x89', 'C', 'Q', 'U', 'A', '\r', '\n', '\x1a'};
inline constexpr std::size_t Chunk = 1 << 16; // a multiple of the key stream's 64-byte block

inline std::string Narrow(const std::wstring& wide, const char* what)
{
    try {
        return Text::ToUtf8(wide);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(std::string(what) + " has no UTF-8 form");
    }
}

// The header and the metadata of an item with this record, as written.
// Throws std::runtime_error when a text has no UTF-8 form or the metadata
// is too large.
std::string EncodeHeader(const QuaFileFormat::Record& record);

// That many random bytes as lowercase hexadecimal digits.
std::string RandomHex(std::size_t bytes);

} // namespace Nimbex::Utilities::QuaFileShared
