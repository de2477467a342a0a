#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuarantineCtl {

// Gives up to size bytes of an entry's content into buffer: the count, 0 at
// the end, or -1 for a failure (whose reason the caller keeps itself). It
// must not throw.
using ZipContentReader = std::int64_t (*)(void* context, std::uint8_t* buffer, std::size_t size) noexcept;

// One entry of the archive: its content either held here (content) or, when
// read is set, pulled from read piece by piece while the archive is written,
// so that no more than a piece of it is in memory at once; size is then the
// number of bytes read gives in all.
struct ZipEntry {
    std::string name;
    std::vector<std::uint8_t> content;
    ZipContentReader read = nullptr;
    void* context = nullptr;
    std::uint64_t size = 0;
};

enum class ZipEncryption {
    Aes256,      // WinZip AES-256: strong; 7-Zip and libzip read it, Debian's unzip and Python's zipfile do not
    Traditional, // the original PKWARE cipher: weak, but every unzip tool reads it
};

// The file name of the module that holds the ZIP writer, beside the program.
// Only export needs libzip and the crypto library under it, so the other
// commands start without mapping them.
inline constexpr const char* zipModuleName = "libQuarantineCtlZip.so";

// Makes the ZIP file `target` holding the entries, each encrypted under the
// password. Never replaces an existing file: the archive is written beside
// it under a temporary name and linked into place only when it is complete
// and the name is free. Throws std::runtime_error with libzip's or the
// system's reason, or when the module cannot be loaded.
void WriteEncryptedZip(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password,
                       ZipEncryption encryption);

} // namespace QuarantineCtl

// The module's entry point, looked up by this name. No exception leaves it,
// since the program and the module may each carry a C++ runtime of their
// own: for a failure it hands the reason to fail (which must not throw)
// and gives false.
extern "C" bool QuarantineCtlWriteEncryptedZip(const std::string& target,
                                               const std::vector<QuarantineCtl::ZipEntry>& entries,
                                               const std::string& password, QuarantineCtl::ZipEncryption encryption,
                                               void (*fail)(void* context, const char* reason), void* context);
