#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace QuarantineCtl {

// A file written into a folder under a temporary name and put in place
// under its final name only when that name is free (never over an existing
// file or a symbolic link). Until Commit, the temporary file is removed
// again at the end. Throws std::runtime_error with the system's reason.
class NewFile {
public:
    explicit NewFile(const std::string& folder);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void Write(const std::uint8_t* data, std::size_t size);
    // Flushes, sets the mode (without set-id bits) and renames to name,
    // which must be a plain file name.
    void Commit(const std::string& name, unsigned mode);
    // The SHA-256 (64 lowercase hex digits) and size of the regular file
    // under name in the folder as it is on disk now, read without following
    // a symbolic link; nothing when there is no such regular file.
    struct Content {
        std::string sha256;
        std::uint64_t size = 0;
    };
    std::optional<Content> ReadBack(const std::string& name) const;

private:
    std::string folder;
    int directory = -1;
    int fd = -1;
    std::string temporary;
};

// Whether the text can be used as a file name inside a folder.
bool IsPlainFileName(const std::string& name);

} // namespace QuarantineCtl
