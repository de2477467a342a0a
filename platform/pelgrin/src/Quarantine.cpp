#include "Pelgrin/Quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ItemIndex.h"
#include "Ostrel/Base64.h"
#include "Ostrel/Diagnostics.h"
#include "Ostrel/Memory.h"
#include "Ostrel/Text.h"
#include "Ostrel/Tools.h"
#include "Pelgrin/Loader.h"
#include "Pelgrin/QuaFile.h"
#include "QuaContentSource.h"
#include "QuaFileFormat.h"
#include "QuaFileSystem.h"
#include "Restore.h"
#include "Scanner.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using ItemPtr = std::shared_ptr<QuarantineItem>;

// Why a store operation failed, for the host's log (never for clients).
void Why(const std::wstring& text)
{
    Diagnostics::Failure(L"quarantine store: " + text);
}

void Why(const std::string& text)
{
    Why(Text::FromUtf8Lossy(text));
}

std::wstring ErrnoText(int error)
{
    return Text::FromUtf8Lossy(std::strerror(error));
}

// Opens folder/leaf for reading; an invalid descriptor when that fails. The
// reason goes to *reason when given, else to the log.
fs::UniqueFd TryOpenItem(int dirFd, const std::string& leaf, const std::function<std::wstring()>& nameOf,
                         std::wstring* reason = nullptr)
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

// Reads the record of folder/leaf, refusing anything but a regular file.
std::optional<fmt::Record> TryReadRecord(int dirFd, const std::string& leaf, const std::wstring& name,
                                         fs::UniqueFd* keepOpen = nullptr)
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

// The item of the list that folder/leaf holds, or none, with the reason in
// reason (empty when the name is gone); the item's wide name is made only
// for a message.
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

// The leaf's bytes as text: each byte that is not part of valid UTF-8 as
// \xNN, a backslash as two, everything else as it is.
std::wstring EscapedLeaf(const std::string& leaf)
{
    std::wstring text;
    std::size_t at = 0;
    while (at < leaf.size()) {
        const auto lead = static_cast<unsigned char>(leaf[at]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length != 0 && at + length <= leaf.size() && Text::IsValidUtf8(std::string_view(leaf).substr(at, length))) {
            const std::wstring piece = Text::FromUtf8(std::string_view(leaf).substr(at, length));
            text += piece == L"\\" ? L"\\\\" : piece;
            at += length;
        } else {
            static constexpr wchar_t digits[] = L"0123456789abcdef";
            text += L"\\x";
            text += digits[lead >> 4];
            text += digits[lead & 0xF];
            ++at;
        }
    }
    return text;
}

// The CPUs this process may run on.
unsigned UsableCpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(0) to work(count - 1) on up to `most` threads that take chunks
// of the range. The first error any of them meets is raised once all have
// ended.
template <class Work> void ForEachOnThreads(std::size_t count, std::size_t most, std::size_t chunk, Work work)
{
    const std::size_t Chunk = chunk;
    const std::size_t threads = std::min<std::size_t>(most, (count + Chunk - 1) / Chunk);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto run = [&] {
        try {
            for (std::size_t begin = next.fetch_add(Chunk); begin < count; begin = next.fetch_add(Chunk)) {
                for (std::size_t i = begin; i < std::min(count, begin + Chunk); ++i) {
                    work(i);
                }
            }
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = std::current_exception();
            }
            next = count;
        }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(run);
    }
    run();
    helpers.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The same on no more threads than the CPUs this process may use (and 8),
// for work that computes.
template <class Work> void ForEachInParallel(std::size_t count, Work work, std::size_t chunk = 256)
{
    ForEachOnThreads(count, std::min<std::size_t>(UsableCpus(), 8), chunk, work);
}

// How many copies a rescan flushes at once.
constexpr std::size_t MaxFlushes = 64;

// Scans the item's content and says what the scan found, to keep with the
// item. A scan that did not see all of the content, that the engine or a
// read ended, or whose content does not match the item's digest, failed.
QuaFile::RescanRecord ScanItem(QuaContentSource& content, const ScanLimits& limits, int folder)
{
    using Result = QuaFile::RescanRecord::Result;
    QuaFile::RescanRecord scan;
    try {
        const Scanner::Verdict verdict = Scanner::Scan(
            content.Size(),
            [&](std::uint8_t* out, std::size_t size, std::uint64_t offset) { return content.Read(out, size, offset); },
            limits, folder);
        scan.result = verdict.outcome == Scanner::Outcome::Clean      ? Result::Clean
                      : verdict.outcome == Scanner::Outcome::Infected ? Result::Infected
                                                                      : Result::Failed;
        // A verdict counts only for the content that the item's digest vouches for.
        if (scan.result != Result::Failed) {
            content.Verify();
        }
        if (scan.result == Result::Infected) {
            scan.detection = verdict.name;
        } else if (scan.result == Result::Failed) {
            scan.failure = verdict.name;
        }
    } catch (const std::runtime_error& failure) {
        scan.result = Result::Failed;
        scan.detection.clear();
        scan.failure = failure.what();
    }
    // Texts are kept in the metadata as UTF-8.
    scan.detection = Text::ToUtf8(Text::FromUtf8Lossy(scan.detection));
    scan.failure = Text::ToUtf8(Text::FromUtf8Lossy(scan.failure));
    if (scan.result == Result::Failed && scan.failure.empty()) {
        scan.failure = "the scan did not complete";
    }
    scan.databaseVersion = Scanner::DatabaseVersion(limits);
    scan.time = NxTime::Now();
    return scan;
}

} // namespace

struct Quarantine::Impl {
    Impl(std::wstring folderIn, ScanLimits limits)
        : folder(fmt::NormaliseFolder(folderIn)),
          sharedFolder(std::make_shared<const std::wstring>(folder == L"/" ? std::wstring() : folder)),
          scanLimits(limits), items(sharedFolder)
    {
        if (folder.empty() || folder[0] != L'/') {
            throw std::runtime_error("the quarantine folder must be an absolute path");
        }
        folderBytes = Text::ToUtf8(folder);
    }

    std::wstring folder;
    std::string folderBytes;
    std::shared_ptr<const std::wstring> sharedFolder; // the items' folder part (empty for "/")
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

    fs::UniqueFd OpenDir() const { return fs::OpenFolder(folderBytes); }

    using FlagChange = Quarantine::FlagChange;
    std::wstring elevationProgram; // set before the store is shared

    // True when the open item is root's and this process is not root: a
    // copy this process wrote would be its own, and the elevation program
    // honours an item's recorded owner only in a file of root's.
    static bool OnlyRootMayRewrite(int fd)
    {
        struct stat st {};
        return ::geteuid() != 0 && ::fstat(fd, &st) == 0 && st.st_uid == 0;
    }

    // Has the elevation program record the changes (several runs when one
    // argument cannot carry them all). Its failures are logged; the caller
    // reads back what it recorded.
    void RewriteThroughElevation(const std::vector<FlagChange>& changes) const
    {
        if (elevationProgram.empty()) {
            Why(L"cannot record the rescan of root's items: no elevation program");
            return;
        }
        if (!Loader().CheckFile(elevationProgram)) {
            Why(L"cannot record the rescan of root's items: the elevation program " + elevationProgram +
                L" is missing or may be changed by others");
            return;
        }
        // The Base64 of the JSON, after "--rewrite=", must fit one argument;
        // Base64 adds a third, and a margin keeps room for the prefix.
        constexpr std::size_t MaxJson = (Tools::MaxArgumentLength - 64) / 4 * 3;
        std::vector<std::string> batches;
        std::vector<FlagChange> batch;
        std::size_t size = 0;
        for (const auto& change : changes) {
            const std::size_t entrySize = Quarantine::FlagChangesJson({change}).size();
            if (!batch.empty() && size + entrySize > MaxJson) {
                batches.push_back(Quarantine::FlagChangesJson(batch));
                batch.clear();
                size = 0;
            }
            batch.push_back(change);
            size += entrySize;
        }
        batches.push_back(Quarantine::FlagChangesJson(batch));
        for (const auto& text : batches) {
            // Its failures and their reasons go to the log.
            Tools::RunWait(elevationProgram, L"--rewrite=" + Base64::Encode(Text::FromUtf8(text)));
        }
    }

    std::wstring NameOf(const std::string& leaf) const { return folder + L"/" + Text::FromUtf8(leaf); }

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
        return TryReadListedItem(dirFd, leaf, nameOf, sharedFolder, reason);
    }

    // The ".qua" files of the folder that are not listed (the store cannot
    // read them, they are no items, or their names are not UTF-8), with the
    // reason told for each. Each is told once at the notice level, and again
    // only after it was listed or gone in between, or when its reason changed.
    mutable std::mutex unlistedMutex;
    mutable std::unordered_map<std::string, std::wstring> unlisted; // guarded by unlistedMutex

    // Notes what became of one name: listed or gone (empty reason), or not
    // listed for the reason.
    void NoteListing(const std::string& leaf, std::wstring reason) const
    {
        std::lock_guard lock(unlistedMutex);
        if (reason.empty()) {
            unlisted.erase(leaf);
            return;
        }
        auto [at, added] = unlisted.try_emplace(leaf, reason);
        if (added || at->second != reason) {
            at->second = reason;
            TellUnlisted(reason);
        }
    }

    // Replaces what is known of the folder's unlisted files by a whole
    // listing's, telling the ones that are new.
    void NoteUnlistedFolder(std::unordered_map<std::string, std::wstring> now) const
    {
        std::lock_guard lock(unlistedMutex);
        for (const auto& [leaf, reason] : now) {
            const auto before = unlisted.find(leaf);
            if (before == unlisted.end() || before->second != reason) {
                TellUnlisted(reason);
            }
        }
        unlisted = std::move(now);
    }

    static void TellUnlisted(const std::wstring& reason)
    {
        Diagnostics::Notice(L"quarantine store: not listed: " + reason);
    }

    // Why a ".qua" name that is not UTF-8 is no item.
    std::wstring NotUtf8(const std::string& leaf) const
    {
        return folder + L"/" + EscapedLeaf(leaf) + L": its name is not valid UTF-8, so it is no item";
    }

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

    Check CheckName(int dirFd, const std::wstring& name) const
    {
        Check check{fmt::LeafInFolder(folder, name), nullptr};
        if (check.leaf) {
            std::wstring reason;
            check.item = ReadListedItem(
                dirFd, *check.leaf, [&] { return name; }, reason);
            NoteListing(*check.leaf, std::move(reason));
        }
        return check;
    }

    // Brings the entry of one name in line with the check of its file.
    void ApplyLocked(const std::wstring& name, Check check)
    {
        if (check.item) {
            InsertLocked(std::move(check.item));
        } else if (check.leaf) {
            EraseLeafLocked(*check.leaf);
        } else {
            EraseLocked(name);
        }
    }

    // Warms the caches for applying a batch of checks in one pass; a single
    // check has no misses to overlap.
    void PrefetchLocked(const std::vector<Check>& checks) const
    {
        if (checks.size() < 2) {
            return;
        }
        std::vector<std::string_view> keys;
        std::vector<const QuarantineItem*> incoming;
        for (const Check& check : checks) {
            if (check.leaf) {
                keys.emplace_back(*check.leaf);
            }
            incoming.push_back(check.item.get());
        }
        items.Prefetch(keys, incoming);
    }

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
                                        std::vector<std::string>* notUtf8 = nullptr) const
    {
        std::vector<std::string> leaves;
        fs::ForEachEntry(dirFd, folderBytes, [&](const std::string& leaf, unsigned char type) {
            // A name without a UTF-8 form cannot be an item's name; entries
            // known not to be regular files are never opened.
            if (type != DT_REG && type != DT_UNKNOWN) {
                return;
            }
            if (fmt::IsItemLeaf(leaf)) {
                if (Text::IsValidUtf8(leaf)) {
                    leaves.push_back(leaf);
                } else if (notUtf8 != nullptr) {
                    notUtf8->push_back(leaf);
                }
            } else if (temporaries != nullptr && fmt::IsTemporaryLeaf(leaf)) {
                temporaries->push_back(leaf);
            }
        });
        return leaves;
    }

    // Removes the items folder/leaf (regular files only); gives true when all are gone.
    bool Unlink(int dirFd, const std::vector<std::string>& leaves, std::vector<std::wstring>& gone)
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
            if (error == 0 || error == ENOENT) {
                gone.push_back(NameOf(leaf));
            } else {
                Why(L"cannot delete " + NameOf(leaf) + L": " + ErrnoText(error));
                all = false;
            }
        }
        return all;
    }

    void Forget(const std::vector<std::wstring>& names)
    {
        std::unique_lock lock(mutex);
        for (const auto& name : names) {
            EraseLocked(name);
            NoteTouchedLocked(name);
        }
    }

    // The leaf of an item passed in by a caller, or nothing when it is not of this folder.
    std::optional<std::string> LeafOf(const ItemPtr& item) const
    {
        return item ? fmt::LeafInFolder(folder, item->GetFilePath()) : std::nullopt;
    }

    // Runs the work on each non-empty item that is a readable item of this
    // folder, with the folder, the item's leaf, its open file and its record.
    // True when every non-empty item was one and its work raised nothing.
    template <class Work> bool ForEachOwnItem(const ItemList& items, Work work)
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
};

Quarantine::Quarantine(std::wstring quarantineDirectory) : Quarantine(std::move(quarantineDirectory), ScanLimits{}) {}

Quarantine::Quarantine(std::wstring quarantineDirectory, ScanLimits scanLimits)
    : impl(std::make_unique<Impl>(std::move(quarantineDirectory), scanLimits))
{
}

Quarantine::~Quarantine() = default;

const std::wstring& Quarantine::Directory() const
{
    return impl->folder;
}

std::shared_ptr<QuarantineItem> Quarantine::GetQuarantineFileInfo(const std::wstring& name)
{
    try {
        return std::make_shared<QuarantineItem>(QuaFile::ReadInfo(name));
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        throw;
    }
}

bool Quarantine::Refresh()
{
    std::lock_guard refreshLock(impl->refreshMutex);
    {
        std::unique_lock lock(impl->mutex);
        impl->refreshing = true;
        impl->touched.clear();
    }
    std::vector<ItemPtr> fresh;
    bool ok = true;
    try {
        fs::UniqueFd dir = impl->OpenDir();
        std::vector<std::string> temporaries;
        std::vector<std::string> notUtf8;
        std::vector<std::string> leaves = impl->ListLeaves(dir.Get(), &temporaries, &notUtf8);
        // Writers that were killed leave their temporary files behind; those
        // no longer being written go.
        for (const auto& leaf : temporaries) {
            fs::RemoveStaleTemporary(dir.Get(), leaf);
        }
        // Reading the metadata dominates; the files are independent, so
        // they are read in parallel. Unreadable ones leave an empty slot.
        fresh.resize(leaves.size());
        std::vector<std::wstring> reasons(leaves.size());
        const int dirFd = dir.Get();
        const Impl& store = *impl;
        ForEachInParallel(leaves.size(), [&](std::size_t i) {
            // Two references: small enough for the name's function to need no allocation.
            const std::string& leaf = leaves[i];
            fresh[i] = store.ReadListedItem(
                dirFd, leaf, [&store, &leaf] { return store.NameOf(leaf); }, reasons[i]);
        });
        std::unordered_map<std::string, std::wstring> unlisted;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (!fresh[i] && !reasons[i].empty()) {
                unlisted.emplace(leaves[i], std::move(reasons[i]));
            }
        }
        for (const auto& leaf : notUtf8) {
            unlisted.emplace(leaf, impl->NotUtf8(leaf));
        }
        impl->NoteUnlistedFolder(std::move(unlisted));
        std::erase(fresh, nullptr);
        ItemIndex index(impl->sharedFolder);
        index.Assign(std::move(fresh));
        std::unique_lock lock(impl->mutex);
        std::swap(impl->items, index);
        ++impl->changes;
        for (const auto& name : impl->touched) {
            impl->ResyncLocked(dir.Get(), name);
        }
        impl->refreshing = false;
        impl->touched.clear();
        impl->loaded.store(true, std::memory_order_release);
        lock.unlock();
        // The old list goes here, outside the lock, and the memory it held
        // goes back to the system.
        index.Clear();
        Memory::GiveBack();
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        ok = false;
        std::unique_lock lock(impl->mutex);
        impl->refreshing = false;
        impl->touched.clear();
    }
    return ok;
}

unsigned int Quarantine::GetFileCount()
{
    impl->EnsureLoaded(*this);
    std::shared_lock lock(impl->mutex);
    return static_cast<unsigned int>(impl->items.Size());
}

bool Quarantine::GetItems(unsigned int first, unsigned int last, ItemList& items)
{
    impl->EnsureLoaded(*this);
    std::shared_lock lock(impl->mutex);
    const std::size_t count = impl->items.Size();
    if (first > last || first >= count) {
        return true;
    }
    impl->items.CopyRange(first, std::min<std::size_t>(last, count - 1), items);
    return true;
}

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
        all = impl->Unlink(dir.Get(), leaves, gone) && all;
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        all = false;
    }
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
                if (!fs::StatAt(dir.Get(), *fmt::LeafInFolder(impl->folder, name), st, error) && error == ENOENT) {
                    gone.push_back(name);
                }
            }
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    impl->Forget(gone);
    return all;
}

bool Quarantine::AddFiles(const NameList& names)
{
    impl->EnsureLoaded(*this);
    bool all = true;
    // The check of each name, in the names' order.
    std::vector<Impl::Check> checks;
    checks.reserve(names.size());
    try {
        fs::UniqueFd dir = impl->OpenDir();
        for (const auto& name : names) {
            checks.push_back(impl->CheckName(dir.Get(), name));
            all = all && checks.back().item != nullptr;
        }
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        all = false;
    }
    std::unique_lock lock(impl->mutex);
    impl->PrefetchLocked(checks);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].item) {
            impl->NoteTouchedLocked(names[i]);
            impl->InsertLocked(std::move(checks[i].item));
        }
    }
    return all;
}

bool Quarantine::RemoveFiles(const NameList& names)
{
    impl->EnsureLoaded(*this);
    // A name whose file is still a readable item stays listed: a swap in
    // place reports the name as gone and back again. The files are checked
    // without the lock, so that readers are not held up by the file system;
    // when the list changed meanwhile, the names are checked again under it.
    try {
        fs::UniqueFd dir = impl->OpenDir();
        std::uint64_t seen = 0;
        {
            std::shared_lock lock(impl->mutex);
            seen = impl->changes;
        }
        std::vector<Impl::Check> checks;
        checks.reserve(names.size());
        for (const auto& name : names) {
            checks.push_back(impl->CheckName(dir.Get(), name));
        }
        std::unique_lock lock(impl->mutex);
        const bool current = impl->changes == seen;
        if (current) {
            impl->PrefetchLocked(checks);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (current) {
                impl->ApplyLocked(names[i], std::move(checks[i]));
            } else {
                impl->ResyncLocked(dir.Get(), names[i]);
            }
            impl->NoteTouchedLocked(names[i]);
        }
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        impl->Forget(names);
    }
    return true;
}

std::wstring Quarantine::QuarantineFile(const std::string& sourcePath, const std::wstring& threatName)
{
    impl->EnsureLoaded(*this);
    std::wstring name = QuaFile::QuarantineFile(impl->folder, sourcePath, threatName);
    AddFiles({name});
    return name;
}

bool Quarantine::RescanFiles(const ItemList& items)
{
    impl->EnsureLoaded(*this);
    fs::UniqueFd dir;
    try {
        dir = impl->OpenDir();
    } catch (const std::runtime_error&) {
        return false;
    }
    const int dirFd = dir.Get();
    // The items are scanned in parallel; each gets its copy with the scan's
    // record written, and the copies are swapped in once all are flushed.
    struct Outcome {
        std::optional<std::string> leaf;
        std::optional<fmt::Record> record; // the record to list when the item is done
        std::unique_ptr<fmt::CleanRewrite> rewrite;
        std::optional<Impl::FlagChange> elevated; // for the elevation program to record
        bool failed = false;                      // the scan did not complete, or its outcome could not be kept
    };
    std::vector<Outcome> outcomes(items.size());
    ForEachInParallel(
        items.size(),
        [&](std::size_t i) {
            Outcome& outcome = outcomes[i];
            const ItemPtr& item = items[i];
            if (!item) {
                return;
            }
            outcome.failed = true;
            outcome.leaf = impl->LeafOf(item);
            fs::UniqueFd fd;
            auto record = outcome.leaf ? TryReadRecord(dirFd, *outcome.leaf, item->GetFilePath(), &fd) : std::nullopt;
            if (!record) {
                return;
            }
            try {
                // The engine reads a decoded copy in an unnamed file of the folder.
                QuaContentSource content(fd.Get(), *record, fs::Concat({impl->folderBytes, "/", *outcome.leaf}));
                const QuaFile::RescanRecord scan = ScanItem(content, impl->scanLimits, dirFd);
                const bool complete = scan.result != QuaFile::RescanRecord::Result::Failed;
                if (scan.result == QuaFile::RescanRecord::Result::Infected) {
                    Diagnostics::Notice(L"quarantine store: the rescan of " + item->GetFilePath() + L" (" +
                                        record->fields.sourceFileName + L") found " +
                                        Text::FromUtf8Lossy(scan.detection));
                } else if (!complete) {
                    Why(L"cannot rescan " + item->GetFilePath() + L": " + Text::FromUtf8Lossy(scan.failure));
                }
                // Every scan that ran is kept with the item; one that did not
                // complete leaves the flag as it was.
                const bool clean =
                    complete ? scan.result == QuaFile::RescanRecord::Result::Clean : record->fields.clean;
                if (Impl::OnlyRootMayRewrite(fd.Get())) {
                    outcome.elevated = Impl::FlagChange{item->GetFilePath(), clean, scan};
                } else {
                    outcome.rewrite = std::make_unique<fmt::CleanRewrite>(dirFd, fd.Get(), *record, clean, scan);
                }
                outcome.failed = !complete;
            } catch (const std::runtime_error& failure) {
                Why(failure.what());
                outcome.rewrite.reset();
            }
        },
        1);
    // Flushing the copies waits on the disk, not the CPUs: many flushes at
    // once share the file system's journal commits, where one per scanning
    // thread would wait for a commit each.
    std::vector<Outcome*> written;
    for (auto& outcome : outcomes) {
        if (outcome.rewrite) {
            written.push_back(&outcome);
        }
    }
    ForEachOnThreads(written.size(), MaxFlushes, 1, [&](std::size_t i) {
        try {
            written[i]->rewrite->Flush();
        } catch (const std::runtime_error&) {
            written[i]->rewrite.reset();
            written[i]->failed = true;
        }
    });
    bool swapped = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = outcomes[i];
        if (outcome.rewrite) {
            try {
                outcome.record = outcome.rewrite->Commit(*outcome.leaf);
                swapped = true;
            } catch (const std::runtime_error&) {
                outcome.failed = true;
            }
        }
    }
    // One flush of the folder makes every swap durable.
    if (swapped) {
        try {
            fs::Sync(dirFd, impl->folderBytes);
        } catch (const std::runtime_error&) {
            for (auto& outcome : outcomes) {
                if (outcome.rewrite) {
                    outcome.failed = true;
                }
            }
        }
    }
    // Root's items are rewritten by the elevation program; what it recorded
    // is read back from the files.
    std::vector<Impl::FlagChange> changes;
    for (const auto& outcome : outcomes) {
        if (outcome.elevated) {
            changes.push_back(*outcome.elevated);
        }
    }
    if (!changes.empty()) {
        impl->RewriteThroughElevation(changes);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            Outcome& outcome = outcomes[i];
            if (!outcome.elevated) {
                continue;
            }
            fs::UniqueFd fd;
            auto record = TryReadRecord(dirFd, *outcome.leaf, items[i]->GetFilePath(), &fd);
            struct stat now {};
            if (record && record->fields.clean == outcome.elevated->clean && record->rescan &&
                record->rescan->time.ToUnixSeconds() == outcome.elevated->rescan.time.ToUnixSeconds() &&
                ::fstat(fd.Get(), &now) == 0 && now.st_uid == 0) {
                outcome.record = std::move(record);
            } else {
                Why(L"the rescan of " + items[i]->GetFilePath() + L" was not recorded");
                outcome.failed = true;
            }
        }
    }
    bool all = true;
    for (const auto& outcome : outcomes) {
        all = all && !outcome.failed;
    }
    std::unique_lock lock(impl->mutex);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = outcomes[i];
        if (outcome.failed || !outcome.record) {
            continue;
        }
        impl->InsertLocked(impl->MakeItem(outcome.record->fields));
        impl->NoteTouchedLocked(items[i]->GetFilePath());
    }
    lock.unlock();
    // The old files (now under the temporary names) go with the rewrites.
    outcomes.clear();
    return all;
}

std::string Quarantine::FlagChangesJson(const std::vector<FlagChange>& changes)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& change : changes) {
        const QuaFile::RescanRecord& scan = change.rescan;
        nlohmann::json rescan = {{"scanTime", scan.time.ToUnixSeconds()},
                                 {"scanResult", QuaFile::ResultText(scan.result)},
                                 {"scanDatabase", scan.databaseVersion}};
        if (scan.result == QuaFile::RescanRecord::Result::Infected) {
            rescan["scanDetection"] = scan.detection;
        } else if (scan.result == QuaFile::RescanRecord::Result::Failed) {
            rescan["scanFailure"] = scan.failure;
        }
        entries.push_back({{"item", Text::ToUtf8(change.name)}, {"clean", change.clean}, {"rescan", rescan}});
    }
    return nlohmann::json{{"items", entries}}.dump();
}

std::vector<Quarantine::FlagChange> Quarantine::ParseFlagChanges(const std::string& json)
{
    using Result = QuaFile::RescanRecord::Result;
    const nlohmann::json command = nlohmann::json::parse(json, nullptr, false);
    if (command.is_discarded() || !command.is_object() || command.size() != 1 || !command.contains("items") ||
        !command["items"].is_array() || command["items"].empty()) {
        throw std::invalid_argument("the rewrite is no JSON object with a list of \"items\"");
    }
    const auto number = [](const nlohmann::json& value, std::uint64_t max) {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
            throw std::invalid_argument("a number of a rescan is out of range");
        }
        return value.get<std::uint64_t>();
    };
    std::vector<FlagChange> changes;
    for (const auto& entry : command["items"]) {
        if (!entry.is_object() || entry.size() != 3 || !entry.contains("item") || !entry["item"].is_string() ||
            !entry.contains("clean") || !entry["clean"].is_boolean() || !entry.contains("rescan") ||
            !entry["rescan"].is_object()) {
            throw std::invalid_argument(
                "an entry of \"items\" is no {\"item\": text, \"clean\": true or false, \"rescan\": object}");
        }
        const nlohmann::json& rescan = entry["rescan"];
        FlagChange change{Text::FromUtf8(entry["item"].get<std::string>()), entry["clean"].get<bool>(), {}};
        QuaFile::RescanRecord& scan = change.rescan;
        if (!rescan.contains("scanTime") || !rescan.contains("scanResult") || !rescan["scanResult"].is_string() ||
            !rescan.contains("scanDatabase")) {
            throw std::invalid_argument("a rescan lacks its time, result or database");
        }
        scan.time = NxTime::FromUnixSeconds(
            static_cast<std::int64_t>(number(rescan["scanTime"], std::numeric_limits<std::int64_t>::max())));
        scan.databaseVersion =
            static_cast<std::uint32_t>(number(rescan["scanDatabase"], std::numeric_limits<std::uint32_t>::max()));
        const std::string result = rescan["scanResult"].get<std::string>();
        std::size_t expected = 3;
        if (result == QuaFile::ResultText(Result::Clean)) {
            scan.result = Result::Clean;
        } else if (result == QuaFile::ResultText(Result::Infected) && rescan.contains("scanDetection") &&
                   rescan["scanDetection"].is_string()) {
            scan.result = Result::Infected;
            scan.detection = rescan["scanDetection"].get<std::string>();
            ++expected;
        } else if (result == QuaFile::ResultText(Result::Failed) && rescan.contains("scanFailure") &&
                   rescan["scanFailure"].is_string()) {
            scan.result = Result::Failed;
            scan.failure = rescan["scanFailure"].get<std::string>();
            ++expected;
        } else {
            throw std::invalid_argument("a rescan's result is unknown or lacks its detection or failure");
        }
        if (rescan.size() != expected) {
            throw std::invalid_argument("a rescan has members it may not have");
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

void Quarantine::SetElevationProgram(std::wstring program)
{
    impl->elevationProgram = std::move(program);
}

bool Quarantine::RewriteFlagsOwnedBy(const std::vector<FlagChange>& changes, std::uint32_t owner)
{
    fs::UniqueFd dir;
    try {
        dir = impl->OpenDir();
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        return false;
    }
    bool all = true;
    // The old files (under the temporary names once swapped) go with these.
    std::vector<std::unique_ptr<fmt::CleanRewrite>> rewrites;
    for (const auto& change : changes) {
        const auto leaf = fmt::LeafInFolder(impl->folder, change.name);
        if (!leaf) {
            Why(change.name + L" is not an item of the folder " + impl->folder);
            all = false;
            continue;
        }
        fs::UniqueFd fd;
        const auto record = TryReadRecord(dir.Get(), *leaf, change.name, &fd);
        struct stat opened {};
        if (!record || ::fstat(fd.Get(), &opened) != 0 || opened.st_uid != owner) {
            if (record) {
                Why(L"the item " + change.name + L" is not the expected user's");
            }
            all = false;
            continue;
        }
        try {
            auto rewrite =
                std::make_unique<fmt::CleanRewrite>(dir.Get(), fd.Get(), *record, change.clean, change.rescan);
            rewrite->Flush();
            rewrite->Commit(*leaf);
            rewrites.push_back(std::move(rewrite));
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    if (!rewrites.empty()) {
        try {
            fs::Sync(dir.Get(), impl->folderBytes);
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
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_uid != owner) {
            throw std::runtime_error("the item " + Text::ToUtf8(item->GetFilePath()) + " is not the expected user's");
        }
        Restore::RestoreItem(fd, record);
    });
}

} // namespace Nimbex::Utilities
