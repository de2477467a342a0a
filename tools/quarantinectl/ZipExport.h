#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuarantineCtl {

struct ZipEntry {
    std::string name;
    std::vector<std::uint8_t> content;
};

// The file name of the module that holds the ZIP writer, beside the program.
// Only export needs libzip and the crypto library under it, so the other
// commands start without mapping them.
inline constexpr const char* zipModuleName = "libQuarantineCtlZip.so";

// Makes the ZIP file `target` holding the entries, each encrypted with
// AES-256 under the password. Never replaces an existing file: the archive
// is written beside it under a temporary name and linked into place only
// when the name is free. Throws std::runtime_error with libzip's or the
// system's reason, or when the module cannot be loaded.
void WriteEncryptedZip(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password);

} // namespace QuarantineCtl

// The module's entry point, looked up by this name. No exception leaves it,
// since the program and the module may each carry a C++ runtime of their
// own: for a failure it hands the reason to fail (which must not throw)
// and gives false.
extern "C" bool QuarantineCtlWriteEncryptedZip(const std::string& target,
                                               const std::vector<QuarantineCtl::ZipEntry>& entries,
                                               const std::string& password,
                                               void (*fail)(void* context, const char* reason), void* context);

namespace QuarantineCtl {

} // namespace QuarantineCtl
