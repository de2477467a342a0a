#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IQuarantine.h"
#include "Pelgrin/QuarantineItem.h"
#include "Pelgrin/ScanLimits.h"

namespace Nimbex::Utilities {

// The quarantine store over one folder of ".qua" files. It acts only on
// regular files directly inside its folder whose names end in ".qua"; any
// other name is refused, never followed. Many readers, one writer at a time.
class Quarantine : public IQuarantine {
public:
    // The folder must be an absolute path; it is not created here.
    explicit Quarantine(std::wstring quarantineDirectory);
    // As above, with the rescan engine's limits (see ScanLimits).
    Quarantine(std::wstring quarantineDirectory, ScanLimits scanLimits);
    ~Quarantine() override;
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    // Reads one item's metadata (not its content). Throws std::runtime_error
    // when the name is not a readable ".qua" item.
    static std::shared_ptr<QuarantineItem> GetQuarantineFileInfo(const std::wstring& name);

    bool Refresh() override;
    unsigned int GetFileCount() override;
    bool DeleteAllFiles() override;
    bool DeleteFiles(const NameList& names) override;
    bool AddFiles(const NameList& names) override;
    bool RemoveFiles(const NameList& names) override;
    std::wstring QuarantineFile(const std::string& sourcePath, const std::wstring& threatName) override;
    // Scans each item's whole content again and records its clean flag. An
    // item counts as failed (the answer is false) and keeps its flag when it
    // is no readable item of this folder, its content was not scanned whole
    // or could not be checked, or the new flag could not be written.
    bool RescanFiles(const ItemList& items) override;
    bool RestoreFiles(const ItemList& items) override;
    // As RestoreFiles, but an item is restored only when the ".qua" file it
    // opens is owned by that user, so a file swapped in under the item's name
    // after a caller checked it is refused.
    bool RestoreFilesOwnedBy(const ItemList& items, std::uint32_t owner);
    bool DeleteAllFilesExcept(const NameList& keep) override;
    bool GetItems(unsigned int first, unsigned int last, ItemList& items) override;

    const std::wstring& Directory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
