/*
 * Writes an encrypted archive in two stages, so that the target name appears only once the archive
 * is complete. Write reserves a temporary name in the target's folder, has Fill add and encrypt
 * the entries and close the archive, then hard-links the result to the target. The exported
 * function wraps this and turns a C++ exception into a call of fail and a false result.
 */
#include "ZipExport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace QuarantineCtl {
namespace {

// Removes the temporary archive unless it was linked into place.
class TemporaryName {
public:
    explicit TemporaryName(std::string name) : name(std::move(name)) {}
    // Runs on success too: after link() the target is a second name of the same file, so removing
    // this one keeps the data.
    ~TemporaryName() { ::unlink(name.c_str()); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& Name() const { return name; }

private:
    std::string name;
};

std::string ZipReason(zip_t* archive)
{
    // Copied into a string because libzip's text belongs to the archive, which Write discards
    // before it reports the failure.
    return zip_strerror(archive);
}

// Fills the archive and writes it; zip_close frees the archive when it succeeds.
void Fill(zip_t* archive, const std::vector<ZipEntry>& entries, const std::string& password)
{
    for (const auto& entry : entries) {
        // The last argument, 0, leaves the buffer with the caller: libzip does not free it and
        // reads it as late as zip_close, so entries must stay unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        if (source == nullptr) {
            throw std::runtime_error(ZipReason(archive));
        }
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes the source over only when it succeeds. A duplicate entry name
            // ends here, as ZIP_FL_OVERWRITE is not given.
            zip_source_free(source);
            throw std::runtime_error(ZipReason(archive));
        }
        if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, password.c_str()) != 0) {
            throw std::runtime_error(ZipReason(archive));
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error(ZipReason(archive));
    }
}

} // namespace
} // namespace QuarantineCtl

namespace QuarantineCtl {
namespace {

void Write(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password)
{
    if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) == 0) {
        throw std::runtime_error("this libzip cannot encrypt with AES-256");
    }
    std::error_code error;
    // symlink_status does not follow links, so a dangling symlink at the target also counts as
    // taken.
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        throw std::runtime_error(target + " exists; export never replaces a file");
    }
    const auto folder = std::filesystem::path(target).parent_path();
    // link() cannot cross file systems, hence the same folder: "out/a.zip" gives
    // "out/.quarantinectl-export-XXXXXX", and a plain "a.zip" uses ".". mkstemp then replaces the
    // X's in place.
    std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder) / ".quarantinectl-export-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot make a file beside " + target + ": " + std::strerror(errno));
    }
    ::close(fd);
    TemporaryName temporary(pattern);
    int zipError = 0;
    zip_t* archive = zip_open(temporary.Name().c_str(), ZIP_TRUNCATE, &zipError);
    if (archive == nullptr) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, zipError);
        const std::string text = zip_error_strerror(&reason);
        zip_error_fini(&reason);
        throw std::runtime_error("cannot make " + target + ": " + text);
    }
    try {
        Fill(archive, entries, password);
    } catch (const std::runtime_error& failure) {
        // After a failed Fill the archive is still open, even when zip_close was what failed;
        // zip_discard frees it without writing.
        zip_discard(archive);
        throw std::runtime_error("cannot write " + target + ": " + failure.what());
    }
    // link() fails when the name was taken meanwhile: nothing is replaced.
    if (::link(temporary.Name().c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot make " + target + ": " + std::strerror(errno));
    }
}

} // namespace
} // namespace QuarantineCtl

// The module's one exported function (see ZipExport.h); the program loads
// this file only for export.
extern "C" __attribute__((visibility("default"))) bool
QuarantineCtlWriteEncryptedZip(const std::string& target, const std::vector<QuarantineCtl::ZipEntry>& entries,
                               const std::string& password, void (*fail)(void* context, const char* reason),
                               void* context)
{
    try {
        QuarantineCtl::Write(target, entries, password);
        return true;
    } catch (const std::exception& failure) {
        fail(context, failure.what());
    } catch (...) {
        fail(context, "the ZIP writer failed");
    }
    return false;
}
