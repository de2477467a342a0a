// The plug-in's page building in-process: HandleGetFiles of a page of 500
// over a store of 100,000 items, its reply delivered to a subscriber that
// only counts it, as the host's session would receive it. And the pair of
// the page's list and text alone: built in room kept from earlier pages
// (ListPages) against a new tree and a new text for each page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "IProductDirectories.h"
#include "IQuarantine.h"
#include "ItemFolder.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/QuarantineItem.h"
#include "commands/Conventions.h"
#include "commands/ListPages.h"
#include "plugin/Corvisk.h"

using namespace Nimbex::Utilities;

namespace {

// Discards each message and counts it; the atomic counter stays right whichever thread delivers.
class CountingSubscriber : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage>) override { ++delivered; }
    std::atomic<unsigned long> delivered{0};
};

// Google Benchmark may call this function several times while it settles the number of iterations.
// Each call builds its own bus, plug-in and subscription, while the item folder is made once and
// reused.
void BM_HandleGetFiles(benchmark::State& state)
{
    BenchItems::ItemFolder& folder = BenchItems::Folder(100'000);
    const std::wstring path = Text::FromUtf8(folder.path);
    Settings settings;
    settings.quarantineDirectory = path;
    // Both registrations come before the plug-in is built, so they are in place whenever it looks
    // them up. The factory holds its own copy of the path.
    DiContainer::RegisterFactory<IQuarantine>(
        [path]() -> std::shared_ptr<IQuarantine> { return std::make_shared<Quarantine>(path); });
    DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(settings));
    auto bus = std::make_shared<MessageBus>();
    auto connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus));
    connector->SetLogLevel(IMessageBusCallbackConnector::LevelError);
    Corvisk plugin(connector);
    auto sink = std::make_shared<CountingSubscriber>();
    const auto id = bus->Subscribe(sink);
    const auto page = static_cast<unsigned>(state.range(0));
    unsigned start = 1;
    unsigned long sent = 0;
    // The first command loads the store; that is Refresh's cost, not the page's.
    plugin.HandleGetFiles(
        bus->ParseCommand(R"({"type":"command","name":"quarantine.getfiles","payload":{"start":"1","end":"1"}})", id));
    ++sent;
    // Building the command line and parsing it are inside the timed loop, so they count towards
    // the page's time.
    for (auto _ : state) {
        const std::string line = R"({"type":"command","name":"quarantine.getfiles","id":"b","payload":{"start":")" +
                                 std::to_string(start) + R"(","end":")" + std::to_string(start + page - 1) + "\"}}";
        plugin.HandleGetFiles(bus->ParseCommand(line, id));
        ++sent;
        // Moves to a distant page each time: with a page of 500 the starts run 1, 7921, 15841. The
        // remainder is at most 99499, so the last page possible is 99500 to 99999 and each page is
        // full.
        start = 1 + (start + 7919) % (100'000 - page);
    }
    // Compared right after the loop without waiting, so a reply has to be delivered by the time
    // HandleGetFiles returns. The count includes the loading command.
    if (sink->delivered != sent) {
        state.SkipWithError("a page got no reply");
    }
    // Undoes this call's subscription and registrations, since a further call makes them anew.
    bus->Unsubscribe(id);
    DiContainer::Reset();
}
BENCHMARK(BM_HandleGetFiles)->Arg(500)->Unit(benchmark::kMillisecond);

using Tree = boost::property_tree::wptree;

// The page's text the library way: a new tree, its entries' members made
// from ready members (no path lookups), written into a new text.
std::wstring FreshPage(const IQuarantine::ItemList& items)
{
    using Member = Tree::value_type;
    static const Member entryMember(L"", {}), id(L"id", {}), fileName(L"filename", {}), timeStamp(L"timestamp", {}),
        clean(L"clean", {}), type(L"type", {});
    Tree list;
    for (const auto& item : items) {
        Tree& entry = list.push_back(entryMember)->second;
        entry.push_back(id)->second.data() = item->GetFilePath();
        entry.push_back(fileName)->second.data() = item->GetSourceFileName();
        entry.push_back(timeStamp)->second.data() = item->GetTimeStamp().ToString();
        entry.push_back(clean)->second.data() = item->IsClean() ? L"true" : L"false";
        const auto kind = item->GetType();
        entry.push_back(type)->second.data() = kind == QuarantineItem::Mail  ? L"mail"
                                               : kind == QuarantineItem::Url ? L"url"
                                                                             : L"file";
    }
    std::wstring text;
    CorviskCommands::AppendListPayload(list, text);
    return text;
}

// Pages of state.range(0) items across a store of 100,000, each GetItems
// and the page's text; kept: in room kept from the pages before.
void RunListPages(benchmark::State& state, bool kept)
{
    BenchItems::ItemFolder& folder = BenchItems::Folder(100'000);
    Quarantine store(Text::FromUtf8(folder.path));
    store.Refresh();
    const auto pages = std::make_shared<CorviskCommands::ListPages>();
    const auto page = static_cast<unsigned>(state.range(0));
    const auto keptPage = [&](const IQuarantine::ItemList& items) {
        auto room = pages->Take(items.size());
        CorviskCommands::FillListPage(*room, items);
        room->text.clear();
        CorviskCommands::AppendListPayload(room->list, room->text);
        return room;
    };
    unsigned first = 0;
    for (int i = 0; i < 3; ++i) {
        IQuarantine::ItemList items;
        store.GetItems(first + i, first + i + page - 1, items);
        if (keptPage(items)->text != FreshPage(items)) {
            state.SkipWithError("the two pages differ");
            return;
        }
    }
    for (auto _ : state) {
        IQuarantine::ItemList items;
        store.GetItems(first, first + page - 1, items);
        if (kept) {
            benchmark::DoNotOptimize(keptPage(items)->text.data());
        } else {
            benchmark::DoNotOptimize(FreshPage(items).data());
        }
        first = (first + 7919) % (100'000 - page);
    }
}

void BM_ListPageKeptRoom(benchmark::State& state)
{
    RunListPages(state, true);
}
BENCHMARK(BM_ListPageKeptRoom)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ListPageFreshTree(benchmark::State& state)
{
    RunListPages(state, false);
}
BENCHMARK(BM_ListPageFreshTree)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
