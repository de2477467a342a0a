#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IQuarantine.h"
#include "Pelgrin/QuaFile.h"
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

    // The elevation program (Elevon.exe) that records the rescans of root's
    // items when this process is not root (see RescanFiles). Set it before the
    // store is used from other threads; empty (the default): none.
    void SetElevationProgram(std::wstring program);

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
    // or could not be checked, or the new flag could not be written. The new
    // file keeps the item's owner, group and mode: an item of root's that this
    // process (not root) may read but not rewrite as root's is rewritten by
    // the elevation program ("--rewrite=", which calls RewriteFlagsOwnedBy as
    // root) and read back; without that program, such an item fails.
    bool RescanFiles(const ItemList& items) override;
    bool RestoreFiles(const ItemList& items) override;
    // As RestoreFiles, but an item is restored only when the ".qua" file it
    // opens is owned by that user, so a file swapped in under the item's name
    // after a caller checked it is refused.
    bool RestoreFilesOwnedBy(const ItemList& items, std::uint32_t owner);

    // What a restore of the item named name would find at its original path,
    // looked at with this process's rights and without changing anything.
    struct RestoreCheck {
        enum class State {
            NoItem,       // name is no readable item of this folder
            Restorable,   // the place is free
            AlreadyThere, // the original path holds the item's content already
            Blocked,      // a restore would fail: reason
            Unchecked,    // this process's rights do not reach: reason
        };
        State state = State::NoItem;
        std::string target; // the original path (bytes); empty for NoItem
        std::string reason;
    };
    RestoreCheck CheckRestore(const std::wstring& name);
    bool DeleteAllFilesExcept(const NameList& keep) override;

    // A new clean flag for the item of the folder with this name.
    struct FlagChange {
        std::wstring name;
        bool clean = false;
        QuaFile::RescanRecord rescan; // the scan that gave the flag, kept with the item
    };
    // The elevation program's "--rewrite=" command for the changes (before
    // Base64): {"items": [{"item": name, "clean": flag, "rescan": {...}}]},
    // the rescan under the members the item's metadata gives it.
    static std::string FlagChangesJson(const std::vector<FlagChange>& changes);
    // The changes of such a command. Throws std::invalid_argument naming the
    // fault for anything else (unknown or missing members, wrong types).
    static std::vector<FlagChange> ParseFlagChanges(const std::string& json);
    // Records each change in a copy of the item (everything else as the item
    // holds it, the copy with the file's owner, group and mode) and swaps it
    // in, but only for a regular file of this folder with one name whose owner
    // is that user; the folder is flushed once at the end. An item whose flag
    // is already the one asked for counts as done. Meant for a process that
    // may give files that owner (root): see RescanFiles. Gives true when every
    // change was recorded; the reasons of failures go to the log.
    bool RewriteFlagsOwnedBy(const std::vector<FlagChange>& changes, std::uint32_t owner);
    bool GetItems(unsigned int first, unsigned int last, ItemList& items) override;

    // What a search asks for: the items that pass every filter given, in
    // one order, one page of them.
    struct SearchQuery {
        enum class Order { Time, Name, Threat, Size };
        // Case-insensitive (simple case folding of Latin, Greek and Cyrillic
        // letters) substrings, UTF-8: text in the file name, the original
        // path or the threat name; threat in the threat name. Empty: any.
        std::string text;
        std::string threat;
        std::optional<bool> clean;
        std::optional<QuarantineItem::ItemType> type;
        // Quarantined from since to until (Unix seconds, both included).
        std::optional<std::int64_t> since;
        std::optional<std::int64_t> until;
        // Time: newest first (the list's order); Name and Threat: A to Z,
        // ignoring the case of ASCII letters; Size: largest first. Equal
        // keys keep the list's order. Reverse turns the whole order round.
        Order order = Order::Time;
        bool reverse = false;
        std::size_t start = 0; // 0-based position in the order
        std::size_t count = 50;
    };
    struct SearchResult {
        std::size_t matched = 0; // items that pass the filters
        std::size_t total = 0;   // items listed
        ItemList page;
    };
    // Answers from the items the store holds in memory, reading no file.
    SearchResult Search(const SearchQuery& query);

    const std::wstring& Directory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
