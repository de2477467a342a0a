#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Nimbex::Utilities {

class QuarantineItem;

// The quarantine store. An item's name is the absolute path of its ".qua"
// file. All operations accept concurrent calls (command threads and the
// folder watcher's pump).
class IQuarantine {
public:
    using ItemList = std::vector<std::shared_ptr<QuarantineItem>>;
    using NameList = std::vector<std::wstring>;

    // Reloads the item list from the folder.
    virtual bool Refresh() = 0;
    virtual unsigned int GetFileCount() = 0;
    // True when every item is gone.
    virtual bool DeleteAllFiles() = 0;
    // True when every named item is gone; names that are not items of the
    // store are refused and make the answer false.
    virtual bool DeleteFiles(const NameList& names) = 0;
    // Notes files that came into the folder; names that are not items are ignored.
    virtual bool AddFiles(const NameList& names) = 0;
    // Notes files that left the folder.
    virtual bool RemoveFiles(const NameList& names) = 0;
    // Quarantines the file at sourcePath (bytes of a local path) under the
    // threat name; gives the new item's name. Throws std::runtime_error.
    virtual std::wstring QuarantineFile(const std::string& sourcePath, const std::wstring& threatName) = 0;
    // Scans the items' contents again and records their clean flags.
    virtual bool RescanFiles(const ItemList& items) = 0;
    // Puts the items' contents back at their original paths; false when any
    // could not be restored. Never removes the ".qua" files.
    virtual bool RestoreFiles(const ItemList& items) = 0;
    // True when every item but the named ones is gone.
    virtual bool DeleteAllFilesExcept(const NameList& keep) = 0;
    // Fills items with the items at 0-based positions first to last (last
    // included), newest first; nothing when first > last or first >= count.
    virtual bool GetItems(unsigned int first, unsigned int last, ItemList& items) = 0;
    virtual ~IQuarantine() = default;
};

} // namespace Nimbex::Utilities
