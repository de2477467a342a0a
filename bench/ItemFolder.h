/*
 * Benchmarks call Folder with an item count and get a reference to a folder that stays valid until
 * static objects are destroyed at exit. The first call for a count writes the items, which can
 * take long, so it belongs before any timed loop. Later calls with that count share the same
 * directory, so a benchmark that moves files out must put them back.
 */
#pragma once

// Folders of items made by the store's own writer, made once per run under
// $TMPDIR (or /tmp) and removed at the end; shared by the benchmarks.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"

namespace BenchItems {

using namespace Nimbex::Utilities;

class ItemFolder {
public:
    explicit ItemFolder(int count)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvisk-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // only after this call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
        std::vector<std::uint8_t> content(2048);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<std::uint8_t>(i * 31);
        }
        QuaFile::WriteOptions options;
        options.durable = false; // bulk test data only
        for (int i = 0; i < count; ++i) {
            // Three items in a row share a second: items 0 to 2 get 1700000000, item 3 gets
            // 1700000001.
            options.timeStamp = NxTime::FromUnixSeconds(1'700'000'000 + i / 3);
            names.push_back(QuaFile::WriteItem(Text::FromUtf8(path), content,
                                               "/home/user/Downloads/sample-" + std::to_string(i) + ".exe", 0644,
                                               L"Test.Sample", options));
            // Cuts the folder and its slash off, so leaves[i] is the bare file name of names[i].
            leaves.push_back(Text::ToUtf8(names.back()).substr(path.size() + 1));
        }
    }
    ~ItemFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    std::vector<std::wstring> names;
    std::vector<std::string> leaves;
};

inline ItemFolder& Folder(int count)
{
    static std::map<int, std::unique_ptr<ItemFolder>> folders;
    auto& folder = folders[count];
    if (!folder) {
        folder = std::make_unique<ItemFolder>(count);
    }
    return *folder;
}

} // namespace BenchItems
