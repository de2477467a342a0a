#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <zip.h>

namespace TestSupport {

// The content of one entry of a ZIP file, decrypted with the password, when
// it is encrypted with AES-256 and the password opens it; nothing otherwise.
inline std::optional<std::string> AesZipEntry(const std::filesystem::path& file, const std::string& name,
                                              const std::string& password)
{
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_file_t* entry = zip_fopen_encrypted(archive, name.c_str(), 0, password.c_str());
    if (entry != nullptr && zip_stat(archive, name.c_str(), 0, &stat) == 0 &&
        stat.encryption_method == ZIP_EM_AES_256) {
        std::string bytes(stat.size, '\0');
        if (zip_fread(entry, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size())) {
            content = bytes;
        }
    }
    if (entry != nullptr) {
        zip_fclose(entry);
    }
    zip_discard(archive);
    return content;
}

} // namespace TestSupport
