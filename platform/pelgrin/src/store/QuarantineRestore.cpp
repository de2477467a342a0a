// Restores items of the store's folder to their original places, for any
// caller or only the items of one owner.

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "QuarantineImpl.h"
#include "Restore.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using StoreDetail::ItemPtr;
using StoreDetail::TryReadRecord;
using StoreDetail::Why;

} // namespace

template <class Work> bool Quarantine::Impl::ForEachOwnItem(const ItemList& items, Work work)
{
    fs::UniqueFd dir;
    try {
        dir = OpenDir();
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        return false;
    }
    bool all = true;
    for (const auto& item : items) {
        if (!item) {
            continue;
        }
        auto leaf = LeafOf(item);
        fs::UniqueFd fd;
        auto record = leaf ? TryReadRecord(dir.Get(), *leaf, item->GetFilePath(), &fd) : std::nullopt;
        if (!record) {
            struct stat st {};
            int error = 0;
            if (!leaf) {
                Why(item->GetFilePath() + L" is not an item of the folder " + folder);
            } else if (!fs::StatAt(dir.Get(), *leaf, st, error) && error == ENOENT) {
                Why(L"no such item: " + item->GetFilePath());
            }
            all = false;
            continue;
        }
        try {
            work(dir.Get(), *leaf, fd.Get(), *record, item);
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    return all;
}

bool Quarantine::RestoreFiles(const ItemList& items)
{
    return impl->ForEachOwnItem(items, [](int, const std::string&, int fd, const fmt::Record& record, const ItemPtr&) {
        Restore::RestoreItem(fd, record);
    });
}

bool Quarantine::RestoreFilesOwnedBy(const ItemList& items, std::uint32_t owner)
{
    return impl->ForEachOwnItem(items, [owner](int, const std::string&, int fd, const fmt::Record& record,
                                               const ItemPtr& item) {
        if (QuaFileSystem::OwnerOf(fd) != owner) {
            throw std::runtime_error("the item " + Text::ToUtf8(item->GetFilePath()) + " is not the expected user's");
        }
        Restore::RestoreItem(fd, record);
    });
}

namespace {

// The item's record, open in fd, or the reason it is none.
std::optional<fmt::Record> OpenRecord(const std::wstring& folder, const std::string& folderBytes,
                                      const std::wstring& name, fs::UniqueFd& fd, std::string& reason)
{
    const auto leaf = fmt::LeafInFolder(folder, name);
    if (!leaf) {
        reason = Text::ToUtf8(name) + " is not an item of the folder " + folderBytes;
        return std::nullopt;
    }
    fs::UniqueFd dir;
    try {
        dir = fs::OpenFolder(folderBytes);
    } catch (const std::runtime_error& failure) {
        reason = failure.what();
        return std::nullopt;
    }
    auto record = TryReadRecord(dir.Get(), *leaf, name, &fd);
    if (!record) {
        reason = "no such item: " + Text::ToUtf8(name);
    }
    return record;
}

} // namespace

Quarantine::RestoreCheck Quarantine::CheckRestore(const std::wstring& name)
{
    RestoreCheck check;
    fs::UniqueFd fd;
    const auto record = OpenRecord(impl->folder, impl->folderBytes, name, fd, check.reason);
    if (!record) {
        return check;
    }
    check.target = record->fields.originalPath;
    const Restore::Check found = Restore::CheckItem(*record);
    check.reason = found.reason;
    switch (found.state) {
    case Restore::Check::State::Restorable:
        check.state = RestoreCheck::State::Restorable;
        break;
    case Restore::Check::State::AlreadyThere:
        check.state = RestoreCheck::State::AlreadyThere;
        break;
    case Restore::Check::State::Unchecked:
        check.state = RestoreCheck::State::Unchecked;
        break;
    default:
        check.state = RestoreCheck::State::Blocked;
    }
    return check;
}

} // namespace Nimbex::Utilities
