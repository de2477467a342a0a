// The "quarantine.getfiles" page path in-process: the plug-in's handler over
// an in-memory store of 100,000 items, from the parsed command to the reply's
// wire line. "wire_page_bench --pages=N" runs N pages of 500 and nothing else, for
// counting instructions under a tool (valgrind --tool=callgrind, perf stat).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IQuarantine.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/QuarantineItem.h"
#include "plugin/Corvisk.h"

using namespace Nimbex::Utilities;

namespace {

// More than the highest position a page here asks for (1500), so no page is cut short by the end
// of the store.
constexpr unsigned int StoreSize = 100'000;

// The store's range operation over items held in memory; the rest is unused.
class MemoryStore : public IQuarantine {
public:
    MemoryStore()
    {
        items.reserve(StoreSize);
        // Numbers run down as the index runs up: item 0 is number 100000, item 99999 is number 1
        // and the oldest. The path pads the number to 24 digits (18 zeros before 100000), so every
        // path has the same length. Type and flag both come from i % 3, so the clean items are
        // those whose type has the value 0.
        for (unsigned int i = 0; i < StoreSize; ++i) {
            QuarantineItem::Fields fields;
            const std::wstring number = std::to_wstring(StoreSize - i);
            fields.filePath =
                L"/var/lib/corvisk/quarantine/" + std::wstring(24 - number.size(), L'0') + number + L".qua";
            fields.sourceFileName = L"sample-" + number + L".exe";
            fields.timeStamp = NxTime::FromUnixSeconds(1'800'000'000 - i);
            fields.clean = i % 3 == 0;
            fields.type = static_cast<QuarantineItem::ItemType>(i % 3);
            items.push_back(std::make_shared<QuarantineItem>(std::move(fields)));
        }
    }
    bool Refresh() override { return true; }
    unsigned int GetFileCount() override { return static_cast<unsigned int>(items.size()); }
    bool DeleteAllFiles() override { return false; }
    bool DeleteFiles(const NameList&) override { return false; }
    bool AddFiles(const NameList&) override { return false; }
    bool RemoveFiles(const NameList&) override { return false; }
    std::wstring QuarantineFile(const std::string&, const std::wstring&) override { return {}; }
    bool RescanFiles(const ItemList&) override { return false; }
    bool RestoreFiles(const ItemList&) override { return false; }
    bool DeleteAllFilesExcept(const NameList&) override { return false; }
    // Both ends count from 0 and are included: 1000 to 1499 gives 500 items. A range that runs
    // past the store is cut at its end, and one wholly outside adds nothing and still returns
    // true.
    bool GetItems(unsigned int first, unsigned int last, ItemList& out) override
    {
        for (unsigned int i = first; i <= last && i < items.size(); ++i) {
            out.push_back(items[i]);
        }
        return true;
    }

private:
    ItemList items;
};

// Takes each delivered message's wire line, as the host's sessions do.
class WireSink : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage> message) override
    {
        // Only the length of the last message is kept; one that is not a Message sets it to 0.
        const auto* own = dynamic_cast<const Message*>(message.get());
        bytes = own != nullptr ? own->ToWire().size() : 0;
    }
    std::size_t bytes = 0;
};

struct Host {
    Host()
    {
        // Both registrations come before the plug-in is made, so they are in place whenever it
        // resolves them. The bus exists already: its member initializer runs before this body.
        DiContainer::RegisterInstance<IQuarantine>(std::make_shared<MemoryStore>());
        DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(Settings{}));
        connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus));
        plugin = std::make_shared<Corvisk>(connector);
        sink = std::make_shared<WireSink>();
        client = bus->Subscribe(sink);
    }
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<CallbackConnector> connector;
    std::shared_ptr<Corvisk> plugin;
    std::shared_ptr<WireSink> sink;
    IMessageBus::SubscriberId client = 0;
};

Host& TheHost()
{
    // Built on the first call and shared by all later ones, so the items are made once and outside
    // the timed loop.
    static Host host;
    return host;
}

// Arguments: the page size, and the log level (0 writes the handler's detail
// line to standard error, as a host at level 0 does; 2 skips it).
std::string PageCommand(std::int64_t size)
{
    // Positions count from 1 and travel as strings: size 500 gives "1001" to "1500", which
    // HandleGetFiles turns into 1000 to 1499.
    return R"({"type":"command","name":"quarantine.getfiles","payload":{"start":"1001","end":")" +
           std::to_string(1000 + size) + R"("}})";
}

void BM_GetFilesPage(benchmark::State& state)
{
    Host& host = TheHost();
    // Set on each run, since the shared host still has the level of the run before.
    host.connector->SetLogLevel(static_cast<int>(state.range(1)));
    const auto handler = host.plugin->GetHandler(L"quarantine.getfiles");
    const std::string line = PageCommand(state.range(0));
    for (auto _ : state) {
        handler(host.bus->ParseCommand(line, host.client));
    }
    if (host.sink->bytes == 0) {
        state.SkipWithError("no reply reached the client");
    }
    state.counters["wire_bytes"] = static_cast<double>(host.sink->bytes);
}
// The first two differ only in page size, the first and third only in log level.
BENCHMARK(BM_GetFilesPage)->Args({500, 2})->Args({50, 2})->Args({500, 0})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The prefix has 8 characters, so the number starts at argv[1] + 8. Text that is no number
    // gives 0 pages, no reply and exit code 1. A tool's total includes building the store; the
    // difference between two runs with different N leaves the pages alone.
    if (argc == 2 && std::strncmp(argv[1], "--pages=", 8) == 0) {
        Host& host = TheHost();
        host.connector->SetLogLevel(2);
        const auto handler = host.plugin->GetHandler(L"quarantine.getfiles");
        const std::string line = PageCommand(500);
        for (long i = std::atol(argv[1] + 8); i > 0; --i) {
            handler(host.bus->ParseCommand(line, host.client));
        }
        return host.sink->bytes != 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
