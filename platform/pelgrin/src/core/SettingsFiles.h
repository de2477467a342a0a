#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

// What the settings ask of the system: looking at, reading and atomically
// replacing their small files, and finding the running program. One version
// per system (SettingsFiles.cpp, win/SettingsFiles.cpp). Names are UTF-8.
namespace Nimbex::Utilities::SettingsFiles {

// A file's owner, group and permission bits; on Windows no owner
// (0xFFFFFFFF) and 0600, the access list being the file's own.
struct Facts {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
};

// False, with the errno, when the file cannot be looked at.
bool Look(const std::string& name, Facts& facts, int& error);

// The new file appears whole or not at all: it is written under a temporary
// name beside the target, given the owner (POSIX, when given) and the mode,
// forced to disk and renamed onto the target. Throws std::runtime_error
// "<label> <target>: <what> it: <reason>".
void WriteAtomically(const std::string& target, const std::string& label, const std::string& content,
                     std::uint32_t mode, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& owner);

// Reads the file, at most limit + 1 bytes of it; false when it does not
// exist. Other failures go to fail ("cannot open it: ...", "cannot read
// it: ..."), which throws.
bool ReadSmall(const std::string& name, std::size_t limit, std::string& content,
               const std::function<void(const std::string&)>& fail);

// The running program's file.
std::filesystem::path ProgramFile(std::error_code& error);

} // namespace Nimbex::Utilities::SettingsFiles
