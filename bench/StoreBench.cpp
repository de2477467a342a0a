// Refresh, GetItems and memory per item of the folder-backed store, against a
// plain loop that opens each file and reads its first 4 KiB. The item folders
// are made once per run under $TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"

using namespace Nimbex::Utilities;

namespace {

class ItemFolder {
public:
    explicit ItemFolder(int count)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvisk-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
        std::vector<std::uint8_t> content(2048);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<std::uint8_t>(i * 31);
        }
        QuaFile::WriteOptions options;
        options.durable = false; // bulk test data only
        for (int i = 0; i < count; ++i) {
            options.timeStamp = NxTime::FromUnixSeconds(1'700'000'000 + i / 3);
            names.push_back(QuaFile::WriteItem(Text::FromUtf8(path), content,
                                               "/home/user/Downloads/sample-" + std::to_string(i) + ".exe", 0644,
                                               L"Test.Sample", options));
            leaves.push_back(Text::ToUtf8(names.back()).substr(path.size() + 1));
        }
    }
    ~ItemFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    std::vector<std::wstring> names;
    std::vector<std::string> leaves;
};

ItemFolder& Folder(int count)
{
    static std::map<int, std::unique_ptr<ItemFolder>> folders;
    auto& folder = folders[count];
    if (!folder) {
        folder = std::make_unique<ItemFolder>(count);
    }
    return *folder;
}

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

std::size_t HeapBytes(const std::wstring& text)
{
    // Short texts live inside the string object itself.
    return text.capacity() > 3 ? malloc_usable_size(const_cast<wchar_t*>(text.data())) : 0;
}

std::size_t HeapBytes(const std::string& text)
{
    return text.capacity() > 15 ? malloc_usable_size(const_cast<char*>(text.data())) : 0;
}

// Heap growth of one Refresh of 100,000 items, with and without the bytes of
// the items' strings.
void BM_MemoryPerItem(benchmark::State& state)
{
    ItemFolder& folder = Folder(100'000);
    double perItem = 0;
    double stringsPerItem = 0;
    for (auto _ : state) {
        auto store = std::make_unique<Quarantine>(Text::FromUtf8(folder.path));
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        store->Refresh();
        const std::size_t after = mallinfo2().uordblks;
        IQuarantine::ItemList items;
        store->GetItems(0, UINT_MAX, items);
        std::size_t strings = 0;
        for (const auto& item : items) {
            const auto& f = item->GetFields();
            strings += HeapBytes(f.filePath) + HeapBytes(f.sourceFileName) + HeapBytes(f.originalPath) +
                       HeapBytes(f.threatName);
        }
        perItem = static_cast<double>(after - before) / static_cast<double>(items.size());
        stringsPerItem = static_cast<double>(strings) / static_cast<double>(items.size());
    }
    state.counters["bytes_per_item"] = perItem;
    state.counters["string_bytes_per_item"] = stringsPerItem;
    state.counters["beyond_strings_per_item"] = perItem - stringsPerItem;
}
BENCHMARK(BM_MemoryPerItem)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
