/*
 * Writes an encrypted ZIP file through libzip and puts it in place only when complete. The
 * exported function calls Write, which opens an archive under a temporary name, has Fill add and
 * encrypt the entries, and then links the result to the target. Content is read only when
 * zip_close runs at the end of Fill, so the entries and their reader contexts must stay alive and
 * unchanged until then. Failures travel inside as exceptions and leave through the fail callback.
 */
#include "ZipExport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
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
    // Runs after a successful link too: the target is then a second name of the same file, so
    // removing this one leaves the archive intact.
    ~TemporaryName() { ::unlink(name.c_str()); }
    // A copy would remove the file as soon as either object ended.
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& Name() const { return name; }

private:
    std::string name;
};

std::string ZipReason(zip_t* archive)
{
    // The text belongs to the archive, so it is copied into a string before Write discards the
    // archive.
    return zip_strerror(archive);
}

// A libzip source over an entry whose content its reader gives piece by
// piece; libzip pulls it while zip_close writes the archive.
class StreamedSource {
public:
    explicit StreamedSource(const ZipEntry& entry) : entry(entry) { zip_error_init(&error); }
    ~StreamedSource() { zip_error_fini(&error); }
    StreamedSource(const StreamedSource&) = delete;
    StreamedSource& operator=(const StreamedSource&) = delete;

    // libzip takes a plain function and a state pointer, so this static member leads back to the
    // object.
    static zip_int64_t Call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<StreamedSource*>(state)->Handle(data, length, command);
    }

private:
    zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_READ: {
            // A count of 0 ends the entry. The length is 64 bits wide and is capped where size_t
            // is narrower.
            const std::int64_t got = entry.read(entry.context, static_cast<std::uint8_t*>(data),
                                                static_cast<std::size_t>(std::min<zip_uint64_t>(length, SIZE_MAX)));
            if (got < 0) {
                // libzip sees only a general read error; the reader's own reason stays with
                // whoever supplied it.
                zip_error_set(&error, ZIP_ER_READ, EIO);
                return -1;
            }
            return got;
        }
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = entry.size;
            // The traditional encryption derives its password check from
            // the time that the entry's header shows: both must be this one.
            stat->mtime = made;
            // libzip uses only the fields flagged as valid, so the size and time set above need
            // their bits here.
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_FREE:
            // The object owns itself once libzip has accepted it: this is the last command it
            // gets, so it must come from new and nothing else may delete it.
            delete this;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list ends with -1. Seeking is not offered, so libzip can only read the content
            // from start to end.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    const ZipEntry& entry;
    // Taken once per source, so repeated STAT calls give the same time.
    const std::time_t made = std::time(nullptr);
    zip_error_t error;
};

zip_source_t* SourceOf(zip_t* archive, const ZipEntry& entry)
{
    if (entry.read == nullptr) {
        // The final 0 tells libzip not to free the buffer. It is not copied either, so
        // entry.content must last until zip_close.
        return zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    }
    auto* state = new StreamedSource(entry);
    zip_source_t* source = zip_source_function(archive, &StreamedSource::Call, state);
    if (source == nullptr) {
        // Without a source, libzip never sends the FREE command, so the state has to be deleted
        // here.
        delete state;
    }
    return source;
}

zip_uint16_t MethodOf(ZipEncryption encryption)
{
    return encryption == ZipEncryption::Aes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
}

// Fills the archive and writes it; zip_close frees the archive when it
// succeeds, and reads the streamed entries while it writes.
void Fill(zip_t* archive, const std::vector<ZipEntry>& entries, const std::string& password, ZipEncryption encryption)
{
    for (const auto& entry : entries) {
        zip_source_t* source = SourceOf(archive, entry);
        if (source == nullptr) {
            throw std::runtime_error(ZipReason(archive));
        }
        // On success the archive owns the source. On failure it is still ours and must be freed,
        // which also deletes a StreamedSource. A name already in the archive is such a failure, as
        // no overwrite flag is given.
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(ZipReason(archive));
        }
        // A refusal here gives up the whole archive, so no entry is written without encryption.
        if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), MethodOf(encryption),
                                    password.c_str()) != 0) {
            throw std::runtime_error(ZipReason(archive));
        }
    }
    // When closing fails the archive stays allocated, so its reason can still be read and Write
    // can discard it.
    if (zip_close(archive) != 0) {
        throw std::runtime_error(ZipReason(archive));
    }
}

} // namespace
} // namespace QuarantineCtl

namespace QuarantineCtl {
namespace {

void Write(const std::string& target, const std::vector<ZipEntry>& entries, const std::string& password,
           ZipEncryption encryption)
{
    // The 1 asks about encrypting rather than decrypting. Asking first means that an unsupported
    // method leaves no file behind.
    if (zip_encryption_method_supported(MethodOf(encryption), 1) == 0) {
        throw std::runtime_error(encryption == ZipEncryption::Aes256
                                     ? "this libzip cannot encrypt with AES-256"
                                     : "this libzip cannot encrypt with the traditional ZIP encryption");
    }
    std::error_code error;
    // symlink_status does not follow links, so a dangling link at the target also counts as
    // existing.
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        throw std::runtime_error(target + " exists; export never replaces a file");
    }
    const auto folder = std::filesystem::path(target).parent_path();
    // The temporary file must share the target's folder, since a hard link cannot cross file
    // systems. "out/a.zip" gives "out/.quarantinectl-export-XXXXXX", and a bare "a.zip" uses ".".
    std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder) / ".quarantinectl-export-XXXXXX";
    // mkstemp creates the file and writes its chosen name over the X's, so pattern is the real
    // name from here on.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot make a file beside " + target + ": " + std::strerror(errno));
    }
    ::close(fd);
    TemporaryName temporary(pattern);
    int zipError = 0;
    // ZIP_TRUNCATE makes libzip start afresh and disregard what the file holds.
    zip_t* archive = zip_open(temporary.Name().c_str(), ZIP_TRUNCATE, &zipError);
    if (archive == nullptr) {
        zip_error_t reason;
        // There is no archive to ask when opening failed, so the text is built from the code
        // alone.
        zip_error_init_with_code(&reason, zipError);
        const std::string text = zip_error_strerror(&reason);
        zip_error_fini(&reason);
        throw std::runtime_error("cannot make " + target + ": " + text);
    }
    try {
        Fill(archive, entries, password, encryption);
    } catch (const std::runtime_error& failure) {
        // Fill throws only while the archive is still allocated, so it is released once: here, or
        // by a successful zip_close.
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
                               const std::string& password, QuarantineCtl::ZipEncryption encryption,
                               void (*fail)(void* context, const char* reason), void* context)
{
    try {
        QuarantineCtl::Write(target, entries, password, encryption);
        return true;
    } catch (const std::exception& failure) {
        // The text lives only as long as the exception, so fail must copy it before it returns.
        fail(context, failure.what());
    } catch (...) {
        fail(context, "the ZIP writer failed");
    }
    return false;
}
