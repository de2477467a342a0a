#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Ostrel/NxTime.h"
#include "Pelgrin/QuarantineItem.h"

// The ".qua" file: one quarantined item. Layout and fields are described in
// docs/qua-format.md. Every function here throws std::runtime_error with a
// text that names the file and the fault; none of them leaves a partial
// ".qua" file behind.
namespace Nimbex::Utilities::QuaFile {

inline constexpr std::uint16_t CurrentVersion = 1;
inline constexpr const wchar_t* Extension = L".qua";

// How a new item is written. The defaults fit a real quarantine.
struct WriteOptions {
    QuarantineItem::ItemType type = QuarantineItem::File;
    std::optional<NxTime> timeStamp; // empty: now
    bool clean = false;
    // Remove the source file once the item is safely in the folder.
    bool removeOriginal = true;
    // Flush the item and the folder before answering. Only bulk test data
    // (benchmarks) may turn this off.
    bool durable = true;
    // No component of the source path may be a symbolic link: its folders
    // are opened one by one from "/" without following one, the file is read
    // through the last of them and the original removed through it, so that
    // a folder swapped for a link meanwhile leads nowhere else. For a path
    // that comes from outside (a scanner's report).
    bool refuseLinks = false;
};

// What the last rescan of an item found, as the item's metadata keeps it.
struct RescanRecord {
    enum class Result { Clean, Infected, Failed };
    NxTime time; // when the scan ended
    Result result = Result::Failed;
    std::string detection; // Infected: the engine's detection name (UTF-8); otherwise empty
    std::string failure;   // Failed: why the scan did not complete (UTF-8); otherwise empty
    // The version of the engine's virus database; 0 when none of the loaded
    // databases has one (the project's test signature alone).
    std::uint32_t databaseVersion = 0;
};

// The text of a result in the metadata and on the wire: "clean", "infected", "failed".
const char* ResultText(RescanRecord::Result result);

// Quarantines the file at sourcePath (bytes of a local path; not followed
// when it is a symbolic link; regular files only) into folder (absolute) under
// threatName. A source path with ".", ".." or empty components is read,
// recorded and removed as its folder resolved by the system and its last
// component (which must name a file). The item is written under a temporary
// name that does not end in
// ".qua", flushed, renamed to a new unique name "<32 hex digits>.qua" and the
// folder flushed; only then is the source removed. Gives the new item's name
// (the absolute path of its ".qua" file).
std::wstring QuarantineFile(const std::wstring& folder, const std::string& sourcePath, const std::wstring& threatName,
                            bool removeOriginal = true);
std::wstring QuarantineFile(const std::wstring& folder, const std::string& sourcePath, const std::wstring& threatName,
                            const WriteOptions& options);

// Quarantines the regular file open for reading at fd, which the caller
// found as leaf in the open folder parentFd and records as sourcePath
// (absolute, without empty, "." or ".." components, ending in leaf). The
// content is read through fd, and the original is removed through parentFd
// only while leaf still names the file of fd: a folder of the path that was
// swapped for a symbolic link meanwhile leads nowhere else. Otherwise as
// QuarantineFile.
std::wstring QuarantineOpenFile(const std::wstring& folder, int parentFd, const std::string& leaf, int fd,
                                const std::string& sourcePath, const std::wstring& threatName,
                                const WriteOptions& options = {});

// Writes an item from content in memory, as if a file of that content had
// been at originalPath (bytes; absolute, without empty, "." or ".."
// components) with the given mode bits. For tools, demos,
// tests and benchmarks. Gives the new item's name.
std::wstring WriteItem(const std::wstring& folder, const std::vector<std::uint8_t>& content,
                       const std::string& originalPath, std::uint32_t mode, const std::wstring& threatName,
                       const WriteOptions& options = {});

// Reads the metadata of the ".qua" file at path (absolute) without reading its
// content. The path must name a regular file; a symbolic link is not
// followed. Throws for foreign, truncated or unknown-version files.
QuarantineItem ReadInfo(const std::wstring& path);

// Reads the content of the ".qua" file at path, de-neutralised, and checks it
// against the recorded size and SHA-256.
std::vector<std::uint8_t> ReadContent(const std::wstring& path);

// True when the name could be an item's name: absolute, last component ending
// in ".qua", no "." or ".." component. Says nothing about the file itself.
bool IsItemName(const std::wstring& name);

} // namespace Nimbex::Utilities::QuaFile
