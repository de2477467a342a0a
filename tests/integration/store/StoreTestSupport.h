#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
