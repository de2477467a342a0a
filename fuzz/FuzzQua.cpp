// The ".qua" reader on arbitrary bytes: the input is written as the only
// file of a quarantine folder and read as the store reads it. Invariants:
// the file is either an item whose fields are in range or "not an item"
// (std::runtime_error), never undefined behaviour; the reader, the item
// lookup and the store's own listing agree on which it is.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"

using namespace Nimbex::Utilities;

namespace {

// One folder for the whole run, removed at exit.
struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-qua-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        path = pattern;
        item = path + "/00112233445566778899aabbccddeeff.qua";
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    std::string item;
};

void Write(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(fd, data + done, size - done);
        FUZZ_CHECK(count > 0);
        done += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

void CheckInRange(const QuarantineItem& item, const std::wstring& name, std::size_t fileSize)
{
    FUZZ_CHECK(item.GetFilePath() == name);
    FUZZ_CHECK(item.GetType() == QuarantineItem::File || item.GetType() == QuarantineItem::Mail ||
               item.GetType() == QuarantineItem::Url);
    FUZZ_CHECK((item.GetMode() & ~07777u) == 0);
    FUZZ_CHECK(item.GetTimeStamp().ToUnixSeconds() >= 0);
    FUZZ_CHECK(item.GetSize() <= fileSize);
    // One plain absolute path, and a file name that is one component. A
    // path of the other system's form (a share "//server/share/..." or a
    // drive "C:\\...") is read as that system's and never restored here.
    const std::string path = item.GetOriginalPath();
    const bool windowsForm = path.starts_with("//") || path.starts_with("\\\\") || (path.size() > 1 && path[1] == ':');
    FUZZ_CHECK(!path.empty() && (path[0] == '/' || windowsForm) && path.find('\0') == std::string::npos);
    if (!windowsForm) {
        FUZZ_CHECK(path.back() != '/' && path.find("//") == std::string::npos);
        FUZZ_CHECK((path + "/").find("/./") == std::string::npos && (path + "/").find("/../") == std::string::npos);
    }
    const std::wstring fileName = item.GetSourceFileName();
    FUZZ_CHECK(!fileName.empty() && fileName != L"." && fileName != L".." &&
               fileName.find(L'/') == std::wstring::npos && fileName.find(L'\0') == std::wstring::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Folder folder;
    Write(folder.item, data, size);
    const std::wstring name = Text::FromUtf8(folder.item);

    bool isItem = false;
    try {
        const QuarantineItem item = QuaFile::ReadInfo(name);
        CheckInRange(item, name, size);
        isItem = true;
        try {
            const auto content = QuaFile::ReadContent(name);
            FUZZ_CHECK(content.size() == item.GetSize());
        } catch (const std::runtime_error&) {
            // Content that does not match its size or SHA-256 is refused.
        }
    } catch (const std::runtime_error&) {
        // Not an item.
    }

    bool found = false;
    try {
        const auto item = Quarantine::GetQuarantineFileInfo(name);
        FUZZ_CHECK(item != nullptr);
        CheckInRange(*item, name, size);
        found = true;
    } catch (const std::runtime_error&) {
    }
    FUZZ_CHECK(found == isItem);

    Quarantine store(Text::FromUtf8(folder.path));
    store.Refresh();
    FUZZ_CHECK(store.GetFileCount() == (isItem ? 1u : 0u));
    IQuarantine::ItemList items;
    store.GetItems(0, 0, items);
    FUZZ_CHECK(items.size() == (isItem ? 1u : 0u));
    if (isItem) {
        CheckInRange(*items[0], name, size);
    }
    return 0;
}
