// Refresh, GetItems and memory per item of the folder-backed store, against a
// plain loop that opens each file and reads its first 4 KiB. The item folders
// are made once per run under $TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ItemFolder.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Quarantine.h"

using namespace Nimbex::Utilities;

namespace {

using BenchItems::Folder;
using BenchItems::ItemFolder;

void BM_Refresh(benchmark::State& state)
{
    ItemFolder& folder = Folder(static_cast<int>(state.range(0)));
    Quarantine store(Text::FromUtf8(folder.path));
    for (auto _ : state) {
        if (!store.Refresh() || store.GetFileCount() != folder.names.size()) {
            state.SkipWithError("refresh failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Refresh)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t OpenRead4K(int dirFd, const std::string& leaf, char* buffer)
{
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = ::pread(fd, buffer, 4096, 0);
    ::close(fd);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The baseline of the target: open each file and read its first 4 KiB, the
// names known in advance.
void BM_BaselineOpenRead4K(benchmark::State& state)
{
    ItemFolder& folder = Folder(static_cast<int>(state.range(0)));
    int dirFd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
    char buffer[4096];
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& leaf : folder.leaves) {
            total += OpenRead4K(dirFd, leaf, buffer);
        }
        benchmark::DoNotOptimize(total);
    }
    ::close(dirFd);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineOpenRead4K)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the folder listed as Refresh must do.
void BM_BaselineListOpenRead4K(benchmark::State& state)
{
    ItemFolder& folder = Folder(static_cast<int>(state.range(0)));
    char buffer[4096];
    for (auto _ : state) {
        std::size_t total = 0;
        DIR* dir = ::opendir(folder.path.c_str());
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                total += OpenRead4K(::dirfd(dir), entry->d_name, buffer);
            }
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineListOpenRead4K)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetItems(benchmark::State& state)
{
    ItemFolder& folder = Folder(100'000);
    Quarantine store(Text::FromUtf8(folder.path));
    store.Refresh();
    const auto page = static_cast<unsigned int>(state.range(0));
    unsigned int first = 0;
    for (auto _ : state) {
        IQuarantine::ItemList items;
        store.GetItems(first, first + page - 1, items);
        benchmark::DoNotOptimize(items.data());
        if (items.size() != page) {
            state.SkipWithError("short page");
        }
        first = (first + 7919) % (100'000 - page);
    }
}
BENCHMARK(BM_GetItems)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// A batch of names spread over the list, and a folder beside the items' one
// to move their files to while they count as gone.
struct Batch {
    Batch(ItemFolder& folder, std::size_t size, unsigned seed) : folder(folder), aside(folder.path + "-aside")
    {
        std::filesystem::create_directories(aside);
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t at = random() % folder.names.size();
            names.push_back(folder.names[at]);
            leaves.push_back(folder.leaves[at]);
        }
        std::sort(leaves.begin(), leaves.end());
        leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
        names.clear();
        for (const auto& leaf : leaves) {
            names.push_back(Text::FromUtf8(folder.path + "/" + leaf));
        }
    }
    void Move(bool out) const
    {
        for (const auto& leaf : leaves) {
            const std::string inside = folder.path + "/" + leaf;
            const std::string outside = aside + "/" + leaf;
            std::rename(out ? inside.c_str() : outside.c_str(), out ? outside.c_str() : inside.c_str());
        }
    }
    ItemFolder& folder;
    std::string aside;
    std::vector<std::string> leaves;
    IQuarantine::NameList names;
};

// Takes batches of items out of a store of 100,000 and puts them back:
// their files leave the folder, the removal is noted, they come back and
// the addition is noted. Only the step named is timed, per item.
template <class Removed, class Added>
void RunBatches(benchmark::State& state, bool timeAdd, Removed removed, Added added)
{
    ItemFolder& folder = Folder(100'000);
    unsigned seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        Batch batch(folder, static_cast<std::size_t>(state.range(0)), seed++);
        batch.Move(true);
        if (!timeAdd) {
            state.ResumeTiming();
        }
        removed(batch);
        if (!timeAdd) {
            state.PauseTiming();
        }
        batch.Move(false);
        if (timeAdd) {
            state.ResumeTiming();
        }
        added(batch);
        if (timeAdd) {
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void RunStoreBatches(benchmark::State& state, bool timeAdd)
{
    ItemFolder& folder = Folder(100'000);
    Quarantine store(Text::FromUtf8(folder.path));
    store.Refresh();
    RunBatches(
        state, timeAdd, [&](const Batch& batch) { store.RemoveFiles(batch.names); },
        [&](const Batch& batch) {
            store.AddFiles(batch.names);
            if (store.GetFileCount() != folder.names.size()) {
                state.SkipWithError("items lost");
            }
        });
}

void BM_AddFiles(benchmark::State& state)
{
    RunStoreBatches(state, true);
}
BENCHMARK(BM_AddFiles)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_RemoveFiles(benchmark::State& state)
{
    RunStoreBatches(state, false);
}
BENCHMARK(BM_RemoveFiles)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// The floor of both: the same batches, each name opened and its first 4 KiB
// read, once its file left the folder and once it came back. A name that
// has just left is not in the kernel's name cache, so its failed open has to
// search the folder on disk.
void RunOpenBatches(benchmark::State& state, bool timeAdd)
{
    ItemFolder& folder = Folder(100'000);
    const int dirFd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
    char buffer[4096];
    auto openAll = [&](const Batch& batch) {
        std::size_t total = 0;
        for (const auto& leaf : batch.leaves) {
            total += OpenRead4K(dirFd, leaf, buffer);
        }
        benchmark::DoNotOptimize(total);
    };
    RunBatches(state, timeAdd, openAll, openAll);
    ::close(dirFd);
}

void BM_BaselineOpenAdded(benchmark::State& state)
{
    RunOpenBatches(state, true);
}
BENCHMARK(BM_BaselineOpenAdded)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_BaselineOpenRemoved(benchmark::State& state)
{
    RunOpenBatches(state, false);
}
BENCHMARK(BM_BaselineOpenRemoved)->Arg(64)->Unit(benchmark::kMicrosecond);

// Heap growth of one Refresh of 100,000 items, per item.
void BM_MemoryPerItem(benchmark::State& state)
{
    ItemFolder& folder = Folder(100'000);
    double perItem = 0;
    for (auto _ : state) {
        auto store = std::make_unique<Quarantine>(Text::FromUtf8(folder.path));
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        store->Refresh();
        const std::size_t after = mallinfo2().uordblks;
        perItem = static_cast<double>(after - before) / static_cast<double>(store->GetFileCount());
    }
    state.counters["bytes_per_item"] = perItem;
}
BENCHMARK(BM_MemoryPerItem)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
