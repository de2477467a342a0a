#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuarantineCtl {

struct ZipEntry {
    std::string name;
    std::vector<std::uint8_t> content;
};

// Makes the ZIP file `target` holding the entries, each encrypted with
// AES-256 under the password. Never replaces an existing file: the archive
// is written beside it under a temporary name and linked into place only
// when the name is free. Throws std::runtime_error with libzip's or the
// system's reason.
void WriteEncryptedZip(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password);

} // namespace QuarantineCtl
