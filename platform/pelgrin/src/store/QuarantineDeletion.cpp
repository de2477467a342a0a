// Deletes items from the folder and forgets them in the store's list: named
// ones, or all but the ones to keep.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unordered_set>

#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using StoreDetail::ErrnoText;
using StoreDetail::Why;

} // namespace

// Works through all the leaves even when some fail. The names that are no longer in the folder are
// added to gone, which the callers hand to Forget; a false result means that at least one leaf
// could not be removed.
bool Quarantine::Impl::Unlink(int dirFd, const std::vector<std::string>& leaves, std::vector<std::wstring>& gone)
{
    bool all = true;
    for (const auto& leaf : leaves) {
        struct stat st {};
        int error = 0;
        if (!fs::StatAt(dirFd, leaf, st, error)) {
            // Already gone counts as gone; any other failure does not.
            all = all && error == ENOENT;
            if (error == ENOENT) {
                gone.push_back(NameOf(leaf));
            } else {
                Why(L"cannot delete " + NameOf(leaf) + L": " + ErrnoText(error));
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Why(L"cannot delete " + NameOf(leaf) + L": not a regular file");
            all = false;
            continue;
        }
        error = fs::UnlinkAt(dirFd, leaf);
        // A file that vanished between the check above and this call is gone as well, so ENOENT is
        // no failure here either.
        if (error == 0 || error == ENOENT) {
            gone.push_back(NameOf(leaf));
        } else {
            Why(L"cannot delete " + NameOf(leaf) + L": " + ErrnoText(error));
            all = false;
        }
    }
    return all;
}

// A name given twice is no error: the second time its file is missing, which counts as gone. Names
// from outside the folder make the result false but do not stop the others from being deleted.
bool Quarantine::DeleteFiles(const NameList& names)
{
    impl->EnsureLoaded(*this);
    bool all = true;
    std::vector<std::string> leaves;
    for (const auto& name : names) {
        if (auto leaf = fmt::LeafInFolder(impl->folder, name)) {
            leaves.push_back(std::move(*leaf));
        } else {
            Why(L"cannot delete " + name + L": not an item of the folder " + impl->folder);
            all = false;
        }
    }
    std::vector<std::wstring> gone;
    try {
        fs::UniqueFd dir = impl->OpenDir();
        // Unlink stands before && so that it runs even when a name was already refused.
        all = impl->Unlink(dir.Get(), leaves, gone) && all;
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        all = false;
    }
    // Runs after a failure too, so that the list drops whatever did get deleted before it.
    impl->Forget(gone);
    return all;
}

bool Quarantine::DeleteAllFiles()
{
    return DeleteAllFilesExcept({});
}

bool Quarantine::DeleteAllFilesExcept(const NameList& keep)
{
    impl->EnsureLoaded(*this);
    std::unordered_set<std::string> kept;
    for (const auto& name : keep) {
        if (auto leaf = fmt::LeafInFolder(impl->folder, name)) {
            // Names are compared by their leaf, the form ListLeaves gives. A kept name that is not
            // of this folder matches nothing and is passed over.
            kept.insert(std::move(*leaf));
        }
    }
    bool all = true;
    std::vector<std::wstring> gone;
    try {
        fs::UniqueFd dir = impl->OpenDir();
        std::vector<std::string> leaves = impl->ListLeaves(dir.Get());
        std::erase_if(leaves, [&](const std::string& leaf) { return kept.count(leaf) != 0; });
        // Entries that are not regular files are not items; they are left alone.
        std::erase_if(leaves, [&](const std::string& leaf) {
            struct stat st {};
            int error = 0;
            // An entry that cannot be examined stays in the list, so that Unlink looks at it again
            // and either reports the error or counts it as gone.
            return fs::StatAt(dir.Get(), leaf, st, error) && !S_ISREG(st.st_mode);
        });
        all = impl->Unlink(dir.Get(), leaves, gone);
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        all = false;
    }
    // Listed items whose files had already left are forgotten too.
    {
        std::unordered_set<std::wstring> goneSet(gone.begin(), gone.end());
        std::vector<std::wstring> listed;
        {
            // The lock covers only the collecting of names; the files are checked after it is
            // released, so that the disk does not hold up the list's other users.
            std::shared_lock lock(impl->mutex);
            impl->items.ForEach([&](const QuarantineItem& item) {
                auto leaf = fmt::LeafInFolder(impl->folder, item.GetFilePath());
                if (leaf && kept.count(*leaf) == 0 && goneSet.count(item.GetFilePath()) == 0) {
                    listed.push_back(item.GetFilePath());
                }
            });
        }
        try {
            fs::UniqueFd dir = impl->OpenDir();
            for (const auto& name : listed) {
                struct stat st {};
                int error = 0;
                // Only ENOENT removes an item from the list; after any other error its file may
                // still be there. The leaf can be dereferenced because the same path gave one when
                // it was collected.
                if (!fs::StatAt(dir.Get(), *fmt::LeafInFolder(impl->folder, name), st, error) && error == ENOENT) {
                    gone.push_back(name);
                }
            }
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    // Say A, B and C are listed, A is kept and the file of C has already left: Unlink puts B in
    // gone, the check above adds C, and A stays listed.
    impl->Forget(gone);
    return all;
}

} // namespace Nimbex::Utilities
