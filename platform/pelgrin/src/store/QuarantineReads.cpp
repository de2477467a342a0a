// Opens and reads one item file of the store's folder, for the list, the
// rescan, the rewrites and the restore.

#include <cerrno>
#include <stdexcept>

#include "QuarantineImpl.h"

namespace Nimbex::Utilities::StoreDetail {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;

fs::UniqueFd TryOpenItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                         std::wstring* reason)
{
    int error = 0;
    fs::UniqueFd fd = fs::OpenItemAt(dirFd, leaf, error);
    // A name that left the folder is no failure: the watcher reports those.
    if (!fd.Valid() && error != ENOENT) {
        std::wstring text = L"cannot open " + nameOf() + L": " + ErrnoText(error);
        if (reason != nullptr) {
            *reason = std::move(text);
        } else {
            Why(text);
        }
    }
    return fd;
}

std::optional<fmt::Record> TryReadRecord(int dirFd, const std::string& leaf, const std::wstring& name,
                                         fs::UniqueFd* keepOpen)
{
    fs::UniqueFd fd = TryOpenItem(dirFd, leaf, [&] { return name; });
    if (!fd.Valid()) {
        return std::nullopt;
    }
    try {
        fmt::Record record = fmt::ReadRecord(fd.Get(), name);
        if (keepOpen != nullptr) {
            *keepOpen = std::move(fd);
        }
        return record;
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        return std::nullopt;
    }
}

ItemPtr TryReadListedItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                          const std::shared_ptr<const std::wstring>& folder, std::wstring& reason)
{
    fs::UniqueFd fd = TryOpenItem(dirFd, leaf, nameOf, &reason);
    if (!fd.Valid()) {
        return nullptr;
    }
    try {
        return fmt::ReadListedItem(fd.Get(), nameOf, leaf, folder);
    } catch (const std::runtime_error& failure) {
        reason = Text::FromUtf8Lossy(failure.what());
        return nullptr;
    }
}

} // namespace Nimbex::Utilities::StoreDetail
