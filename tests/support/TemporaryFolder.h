#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace TestSupport {

// A fresh folder, named by its real path, removed with all it holds when the
// object goes. It lies under base, or under the system's temporary folder
// when base is empty.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix, std::filesystem::path base = {})
    {
        if (base.empty()) {
            base = std::filesystem::temp_directory_path();
        }
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder under " + base.string());
        }
        name = std::filesystem::canonical(pattern).string();
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(name, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& Name() const { return name; }

private:
    std::string name;
};

} // namespace TestSupport
