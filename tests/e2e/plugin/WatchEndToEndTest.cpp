// The real Corvisk.so, loaded as the host loads it, watching a real folder
// through the real inotify watcher and timer, keeping the real store up to
// date and telling a client on the real bus.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IMessageBusConnectorBasePlugin.h"
#include "IProductDirectories.h"
#include "IQuarantine.h"
#include "Ostrel/Text.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/QuarantineItem.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;
using namespace Nimbex::Utilities;
using TestSupport::Eventually;
namespace fs = std::filesystem;

namespace {

using PluginPointer = std::shared_ptr<IMessageBusConnectorBasePlugin>;
using GetMBPluginFunction = PluginPointer (*)(std::shared_ptr<IMessageBusCallbackConnector>);

// The plug-in file, opened with dlopen and closed when this goes.
class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr) {
            throw std::runtime_error("Could not load library '" + path + "': " + dlerror());
        }
    }
    ~PluginLibrary() { dlclose(handle); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    GetMBPluginFunction Factory() const
    {
        void* symbol =
            dlsym(handle, "_Z11GetMBPluginSt10shared_ptrIN6Nimbex9Utilities28IMessageBusCallbackConnectorEE");
        if (symbol == nullptr) {
            throw std::runtime_error("GetMBPlugin not found");
        }
        return reinterpret_cast<GetMBPluginFunction>(symbol);
    }

private:
    void* handle;
};

// A bus client that keeps the out-of-sync events it receives and counts the
// replies to its commands.
class OutOfSyncListener : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage> message) override
    {
        std::lock_guard lock(mutex);
        if (message->GetType() == L"reply") {
            ++(message->IsSuccess() ? successReplies : failedReplies);
        } else if (message->GetType() == L"event" && message->GetName() == L"service.quarantine" &&
                   !message->GetValue(L"payload.outofsync").empty()) {
            values.push_back(message->GetValue(L"payload.outofsync"));
        }
    }
    std::vector<std::wstring> Values() const
    {
        std::lock_guard lock(mutex);
        return values;
    }
    std::pair<int, int> Replies() const
    {
        std::lock_guard lock(mutex);
        return {successReplies, failedReplies};
    }

private:
    mutable std::mutex mutex;
    std::vector<std::wstring> values;
    int successReplies = 0;
    int failedReplies = 0;
};

// The real store, with a record of what the plug-in told it about the folder
// and of how many events the client had received at that moment (a pump run
// sends its event after its store calls, so this tells the runs apart).
class ObservedStore : public IQuarantine {
public:
    ObservedStore(std::wstring folder, std::function<size_t()> eventsReceived)
        : store(std::move(folder)), eventsReceived(std::move(eventsReceived))
    {
    }

    // The names are noted once the store has taken the change, so that a
    // test that saw them noted also finds the store's list changed.
    bool AddFiles(const NameList& names) override
    {
        const bool ok = store.AddFiles(names);
        Note(added, names, eventsAtLastAddition);
        return ok;
    }
    bool RemoveFiles(const NameList& names) override
    {
        const bool ok = store.RemoveFiles(names);
        Note(removed, names, eventsAtLastRemoval);
        return ok;
    }
    bool Refresh() override { return store.Refresh(); }
    unsigned int GetFileCount() override { return store.GetFileCount(); }
    bool DeleteAllFiles() override { return store.DeleteAllFiles(); }
    bool DeleteFiles(const NameList& names) override { return store.DeleteFiles(names); }
    std::wstring QuarantineFile(const std::string& sourcePath, const std::wstring& threatName) override
    {
        return store.QuarantineFile(sourcePath, threatName);
    }
    bool RescanFiles(const ItemList& items) override { return store.RescanFiles(items); }
    bool RestoreFiles(const ItemList& items) override { return store.RestoreFiles(items); }
    bool DeleteAllFilesExcept(const NameList& keep) override { return store.DeleteAllFilesExcept(keep); }
    bool GetItems(unsigned int first, unsigned int last, ItemList& items) override
    {
        return store.GetItems(first, last, items);
    }

    std::set<std::wstring> Added() const
    {
        std::lock_guard lock(mutex);
        return added;
    }
    std::set<std::wstring> Removed() const
    {
        std::lock_guard lock(mutex);
        return removed;
    }
    size_t EventsAtLastAddition() const
    {
        std::lock_guard lock(mutex);
        return eventsAtLastAddition;
    }
    size_t EventsAtLastRemoval() const
    {
        std::lock_guard lock(mutex);
        return eventsAtLastRemoval;
    }
    std::set<std::wstring> Listed()
    {
        ItemList items;
        store.GetItems(0, 99, items);
        std::set<std::wstring> names;
        for (const auto& item : items) {
            names.insert(item->GetFilePath());
        }
        return names;
    }

private:
    void Note(std::set<std::wstring>& into, const NameList& names, size_t& events)
    {
        const size_t received = eventsReceived();
        std::lock_guard lock(mutex);
        into.insert(names.begin(), names.end());
        events = received;
    }

    Quarantine store;
    std::function<size_t()> eventsReceived;
    mutable std::mutex mutex;
    std::set<std::wstring> added;
    std::set<std::wstring> removed;
    size_t eventsAtLastAddition = 0;
    size_t eventsAtLastRemoval = 0;
};

class FixedDirectories : public IProductDirectories {
public:
    explicit FixedDirectories(std::wstring quarantine) : quarantine(std::move(quarantine)) {}
    std::wstring GetQuarantineDirectory() const override { return quarantine; }
    std::wstring GetDataDirectory() const override { return {}; }
    std::wstring GetSettingsFile() const override { return {}; }
    std::wstring GetSocketPath() const override { return {}; }
    std::wstring GetLogFile() const override { return {}; }
    std::wstring GetTempDirectory() const override { return {}; }
    std::wstring GetSignatureDirectory() const override { return {}; }
    std::wstring GetSystemSignatureDirectory() const override { return {}; }
    std::wstring GetRuntimeDirectory() const override { return {}; }
    std::wstring GetPluginDirectory() const override { return {}; }
    std::wstring GetProgramDirectory() const override { return {}; }

private:
    std::wstring quarantine;
};

class AWatchingPlugin : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("corvisk-watch-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "sources");
        // Start makes the quarantine folder itself.
        folder = Text::FromUtf8((root / "quarantine").string());

        store = std::make_shared<ObservedStore>(folder, [listener = listener] { return listener->Values().size(); });
        DiContainer::Reset();
        DiContainer::RegisterInstance<IQuarantine>(store);
        DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<FixedDirectories>(folder));

        bus = std::make_shared<MessageBus>();
        listenerId = bus->Subscribe(listener);
        connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus), L"watch test",
                                                        Text::FromUtf8((root / "host.log").string()));
        library = std::make_unique<PluginLibrary>(CORVISK_PLUGIN_FILE);
        plugin = library->Factory()(connector);
        // Route the list command to the plug-in, as the host does.
        bus->AddCommandRoute(L"quarantine.getfiles", plugin->GetHandler(L"quarantine.getfiles"));
    }

    // A client asking for the list over and over on a thread of its own, so
    // that command threads meet the watcher's and the timer's threads.
    void StartAskingForTheList()
    {
        asker = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto command = bus->CreateCommand(L"quarantine.getfiles", listenerId);
                command->SetValue(L"payload.start", L"1");
                command->SetValue(L"payload.end", L"50");
                bus->Send(command);
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    void TearDown() override
    {
        asker = {};
        if (bus) {
            bus->RemoveCommandRoute(L"quarantine.getfiles");
        }
        // The plug-in's code lives in the library: it goes first.
        plugin.reset();
        library.reset();
        connector.reset();
        DiContainer::Reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Quarantines a new file of that name with the store's writer.
    std::wstring QuarantineNewFile(const std::string& name)
    {
        const fs::path source = root / "sources" / name;
        std::ofstream(source) << "content of " << name << "\n";
        return QuaFile::QuarantineFile(folder, source.string(), L"Test.Threat");
    }

    std::string HostLog() const
    {
        std::ifstream in(root / "host.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    std::wstring folder;
    std::shared_ptr<ObservedStore> store;
    std::shared_ptr<OutOfSyncListener> listener = std::make_shared<OutOfSyncListener>();
    IMessageBus::SubscriberId listenerId = 0;
    std::shared_ptr<MessageBus> bus;
    std::shared_ptr<CallbackConnector> connector;
    std::unique_ptr<PluginLibrary> library;
    PluginPointer plugin;
    std::jthread asker;
};

TEST_F(AWatchingPlugin, KeepsTheStoreInStepWithTheFolderUntilStopped)
{
    ASSERT_TRUE(plugin->Start());
    ASSERT_TRUE(fs::is_directory(root / "quarantine"));
    StartAskingForTheList();

    // Three new items: the pump adds them and tells the clients, once per run.
    const std::set<std::wstring> items{QuarantineNewFile("one"), QuarantineNewFile("two"), QuarantineNewFile("three")};
    ASSERT_TRUE(Eventually(
        [&] { return store->Added() == items && listener->Values().size() > store->EventsAtLastAddition(); }, 10s))
        << "additions seen: " << store->Added().size() << ", events: " << listener->Values().size();
    EXPECT_EQ(store->Listed(), items);
    EXPECT_EQ(listener->Values()[0], L"not important");
    // The writer's temporary files never reached the store.
    EXPECT_TRUE(store->Removed().empty());

    // An item removed behind the store's back is forgotten.
    const std::wstring removed = *items.begin();
    fs::remove(fs::path(Text::ToUtf8(removed)));
    ASSERT_TRUE(Eventually([&] { return store->Removed().count(removed) == 1; }, 10s));
    std::set<std::wstring> left = items;
    left.erase(removed);
    EXPECT_EQ(store->Listed(), left);

    // A marker item after the removal: once the event of its run has come,
    // every earlier run is over, and the removal's run sent no event of its own.
    const std::wstring marker = QuarantineNewFile("marker");
    ASSERT_TRUE(Eventually(
        [&] { return store->Added().count(marker) == 1 && listener->Values().size() > store->EventsAtLastAddition(); },
        10s));
    EXPECT_EQ(listener->Values().size(), store->EventsAtLastRemoval() + 1);

    // An item that comes while stopped is never reported: not by the stopped
    // watch, nor by the next one, which finds it already there. Once a later
    // item went through, nothing else is on its way.
    ASSERT_TRUE(plugin->Stop());
    const std::wstring late = QuarantineNewFile("late");
    ASSERT_TRUE(plugin->Start());
    const std::wstring next = QuarantineNewFile("next");
    ASSERT_TRUE(Eventually([&] { return store->Added().count(next) == 1; }, 10s));
    EXPECT_EQ(store->Added().count(late), 0u);
    ASSERT_TRUE(plugin->Stop());

    asker = {};
    EXPECT_GT(listener->Replies().first, 0);
    EXPECT_EQ(listener->Replies().second, 0);

    const std::string log = HostLog();
    EXPECT_NE(log.find("[2] Started the quarantine directory observer"), std::string::npos) << log;
}

TEST_F(AWatchingPlugin, RefusesASecondStartAndGoesOnReportingAdditions)
{
    ASSERT_TRUE(plugin->Start());
    // The watch is under way: its observer has been told so.
    ASSERT_TRUE(Eventually(
        [&] { return HostLog().find("Started the quarantine directory observer") != std::string::npos; }, 10s));

    EXPECT_FALSE(plugin->Start());

    const std::wstring item = QuarantineNewFile("after the second start");
    EXPECT_TRUE(Eventually([&] { return store->Added().count(item) == 1 && !listener->Values().empty(); }, 10s))
        << "additions seen: " << store->Added().size() << ", events: " << listener->Values().size();
}

} // namespace
