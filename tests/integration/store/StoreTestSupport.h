#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/Text.h"
#include "support/TemporaryFolder.h"

// Real temporary folders and files for the store's integration tests.
namespace StoreTest {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempFolder {
public:
    // A path below the folder (bytes).
    std::string operator/(const std::string& child) const { return path + "/" + child; }
    const std::string& Path() const { return path; }
    std::wstring Wide() const { return Nimbex::Utilities::Text::FromUtf8(path); }
    // Makes a sub-folder and gives its path.
    std::string MakeFolder(const std::string& child, mode_t mode = 0755) const
    {
        std::string sub = *this / child;
        std::filesystem::create_directories(sub);
        ::chmod(sub.c_str(), mode);
        return sub;
    }

private:
    TestSupport::TemporaryFolder folder{"corvisk-store"};
    std::string path = folder.Name();
};

inline void WriteFile(const std::string& path, const Bytes& bytes, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st.st_mode & 07777;
}

inline std::string Narrow(const std::wstring& wide)
{
    return Nimbex::Utilities::Text::ToUtf8(wide);
}

// Names in the folder, sorted.
inline std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Rewrites the metadata of the ".qua" file at path through edit, keeping the
// header and the content as they are: crafted items for the reader's tests.
inline void EditMetadata(const std::string& path, const std::function<void(nlohmann::json&)>& edit)
{
    Bytes bytes = ReadFile(path);
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | bytes.at(12 + i);
    }
    auto meta = nlohmann::json::parse(bytes.begin() + 16, bytes.begin() + 16 + length);
    edit(meta);
    const std::string text = meta.dump();
    Bytes out(bytes.begin(), bytes.begin() + 12);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    }
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), bytes.begin() + 16 + length, bytes.end());
    WriteFile(path, out, 0600);
}

// Sets the file's (or link's) modification time an hour back.
inline void MakeOld(const std::string& path)
{
    struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("cannot age " + path);
    }
}

// A readable test name from a label: every character that is not a letter
// or a digit becomes "_".
inline std::string TestName(std::string label)
{
    for (char& c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return label;
}

// The standard antivirus test string, put together at run time so that no
// source file holds it as it is.
inline std::string TestVirusText()
{
    std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    text += "EICAR-STANDARD-";
    text += "ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

} // namespace StoreTest
