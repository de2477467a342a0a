#pragma once

// The store's private state (Quarantine::Impl) and the helpers its parts
// share: the files Quarantine*.cpp each implement one job of the store on it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ItemIndex.h"
#include "Ostrel/Diagnostics.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Quarantine.h"
#include "QuaFileFormat.h"
#include "QuaFileSystem.h"
#include "QuaPaths.h"

namespace Nimbex::Utilities {

namespace StoreDetail {

using ItemPtr = std::shared_ptr<QuarantineItem>;

// Why a store operation failed, for the host's log (never for clients).
inline void Why(const std::wstring& text)
{
    Diagnostics::Failure(L"quarantine store: " + text);
}

inline void Why(const std::string& text)
{
    Why(Text::FromUtf8Lossy(text));
}

inline std::wstring ErrnoText(int error)
{
    return Text::FromUtf8Lossy(std::strerror(error));
}

// Opens folder/leaf for reading; an invalid descriptor when that fails. The
// reason goes to *reason when given, else to the log.
QuaFileSystem::UniqueFd TryOpenItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                                    std::wstring* reason = nullptr);

// Reads the record of folder/leaf, refusing anything but a regular file.
std::optional<QuaFileFormat::Record> TryReadRecord(int dirFd, const std::string& leaf, const std::wstring& name,
                                                   QuaFileSystem::UniqueFd* keepOpen = nullptr);

// The item of the list that folder/leaf holds, or none, with the reason in
// reason (empty when the name is gone); the item's wide name is made only
// for a message.
ItemPtr TryReadListedItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                          const std::shared_ptr<const std::wstring>& folder, std::wstring& reason);

} // namespace StoreDetail

struct Quarantine::Impl {
    using ItemPtr = StoreDetail::ItemPtr;

    Impl(std::wstring folderIn, ScanLimits limits);

    std::wstring folder;
    std::string folderBytes;
    std::shared_ptr<const std::wstring> sharedFolder; // the items' folder part (a root without its separator)
    ScanLimits scanLimits;

    mutable std::shared_mutex mutex;
    ItemIndex items;
    std::atomic<bool> loaded{false};
    // Counts the changes of the list (guarded by mutex): work that checked
    // files without the lock applies its outcome only if none came between.
    std::uint64_t changes = 0;

    // A refresh lists the folder without holding the lock; names that were
    // added or removed meanwhile are checked again after it.
    std::mutex refreshMutex;
    bool refreshing = false;           // guarded by mutex
    std::vector<std::wstring> touched; // guarded by mutex

    QuaFileSystem::UniqueFd OpenDir() const { return QuaFileSystem::OpenFolder(folderBytes); }

    using FlagChange = Quarantine::FlagChange;
    std::wstring elevationProgram; // set before the store is shared

    // True when the open item is root's and this process is not root: a
    // copy this process wrote would be its own, and the elevation program
    // honours an item's recorded owner only in a file of root's.
    static bool OnlyRootMayRewrite(int fd);

    // Has the elevation program record the changes (several runs when one
    // argument cannot carry them all). Its failures are logged; the caller
    // reads back what it recorded.
    void RewriteThroughElevation(const std::vector<FlagChange>& changes) const;

    std::wstring NameOf(const std::string& leaf) const
    {
        return *sharedFolder + QuaPaths::WideSeparator + Text::FromUtf8(leaf);
    }

    // An item of the folder; it shares the folder's path with the others.
    ItemPtr MakeItem(const QuarantineItem::Fields& fields) const
    {
        return std::make_shared<QuarantineItem>(fields, sharedFolder);
    }

    // The item of the list that folder/leaf holds, or none with the reason
    // (empty when the name is gone).
    ItemPtr ReadListedItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                           std::wstring& reason) const
    {
        return StoreDetail::TryReadListedItem(dirFd, leaf, nameOf, sharedFolder, reason);
    }

    // The ".qua" files of the folder that are not listed (the store cannot
    // read them, they are no items, or their names are not UTF-8), with the
    // reason told for each. Each is told once at the notice level, and again
    // only after it was listed or gone in between, or when its reason changed.
    mutable std::mutex unlistedMutex;
    mutable std::unordered_map<std::string, std::wstring> unlisted; // guarded by unlistedMutex

    // Notes what became of one name: listed or gone (empty reason), or not
    // listed for the reason.
    void NoteListing(const std::string& leaf, std::wstring reason) const;

    // Replaces what is known of the folder's unlisted files by a whole
    // listing's, telling the ones that are new.
    void NoteUnlistedFolder(std::unordered_map<std::string, std::wstring> now) const;

    static void TellUnlisted(const std::wstring& reason);

    // Why a ".qua" name that is not UTF-8 is no item.
    std::wstring NotUtf8(const std::string& leaf) const;

    // Callers hold the lock exclusively.
    void InsertLocked(ItemPtr item)
    {
        items.Insert(std::move(item));
        ++changes;
    }

    void EraseLocked(const std::wstring& name)
    {
        items.Erase(name);
        ++changes;
    }

    // The same for a name whose leaf LeafInFolder gave (its own key).
    void EraseLeafLocked(const std::string& leaf)
    {
        items.EraseKey(leaf);
        ++changes;
    }

    void NoteTouchedLocked(const std::wstring& name)
    {
        if (refreshing) {
            touched.push_back(name);
        }
    }

    // What the folder holds under one name: its leaf (when it is one of the
    // folder's names) and the item its file is, or no item. Needs no lock.
    struct Check {
        std::optional<std::string> leaf;
        ItemPtr item;
    };

    Check CheckName(int dirFd, const std::wstring& name) const;

    // Brings the entry of one name in line with the check of its file.
    void ApplyLocked(const std::wstring& name, Check check);

    // Brings the entry of one name in line with the folder.
    void ResyncLocked(int dirFd, const std::wstring& name) { ApplyLocked(name, CheckName(dirFd, name)); }

    void EnsureLoaded(Quarantine& self)
    {
        if (!loaded.load(std::memory_order_acquire)) {
            self.Refresh();
        }
    }

    // The leaves of the ".qua" entries in the folder that may be regular
    // files; with temporaries, also the writer's temporary files, with
    // notUtf8, the ".qua" names that are not UTF-8.
    std::vector<std::string> ListLeaves(int dirFd, std::vector<std::string>* temporaries = nullptr,
                                        std::vector<std::string>* notUtf8 = nullptr) const;

    // Removes the items folder/leaf (regular files only); gives true when all are gone.
    bool Unlink(int dirFd, const std::vector<std::string>& leaves, std::vector<std::wstring>& gone);

    void Forget(const std::vector<std::wstring>& names);

    // The leaf of an item passed in by a caller, or nothing when it is not of this folder.
    std::optional<std::string> LeafOf(const ItemPtr& item) const
    {
        return item ? QuaFileFormat::LeafInFolder(folder, item->GetFilePath()) : std::nullopt;
    }

    // Runs the work on each non-empty item that is a readable item of this
    // folder, with the folder, the item's leaf, its open file and its record.
    // True when every non-empty item was one and its work raised nothing.
    // Defined where the restore uses it.
    template <class Work> bool ForEachOwnItem(const ItemList& items, Work work);
};

} // namespace Nimbex::Utilities
