#pragma once

#include "support/TemporaryFolder.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace OstrelTest {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempFolder {
public:
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::wstring Wide() const { return std::wstring(path.begin(), path.end()); }

    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    TestSupport::TemporaryFolder folder{"ostrel"};

public:
    std::string path = folder.Name();
};

inline std::wstring Wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

} // namespace OstrelTest
