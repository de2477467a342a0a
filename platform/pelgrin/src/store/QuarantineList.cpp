// Keeps the store's list in step with the folder: a whole refresh, the
// names that were added or removed, and the reads of the list, under the
// list's lock and its change counter.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Ostrel/Memory.h"
#include "ParallelFor.h"
#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using StoreDetail::ItemPtr;
using StoreDetail::Why;

} // namespace

Quarantine::Impl::Check Quarantine::Impl::CheckName(int dirFd, const std::wstring& name) const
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

void Quarantine::Impl::ApplyLocked(const std::wstring& name, Check check)
{
    if (check.item) {
        InsertLocked(std::move(check.item));
    } else if (check.leaf) {
        EraseLeafLocked(*check.leaf);
    } else {
        EraseLocked(name);
    }
}

std::vector<std::string> Quarantine::Impl::ListLeaves(int dirFd, std::vector<std::string>* temporaries,
                                                      std::vector<std::string>* notUtf8) const
{
    std::vector<std::string> leaves;
    fs::ForEachEntry(dirFd, folderBytes, [&](const std::string& leaf, unsigned char type) {
        // A name without a UTF-8 form cannot be an item's name; entries
        // known not to be regular files are never opened.
        if (type != fs::EntryRegular && type != fs::EntryUnknown) {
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

void Quarantine::Impl::Forget(const std::vector<std::wstring>& names)
{
    std::unique_lock lock(mutex);
    for (const auto& name : names) {
        EraseLocked(name);
        NoteTouchedLocked(name);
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
        Parallel::ForEachInParallel(leaves.size(), [&](std::size_t i) {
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

} // namespace Nimbex::Utilities
