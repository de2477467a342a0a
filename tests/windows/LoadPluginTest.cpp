// The real Corvisk.dll, loaded as a Windows host loads it (LoadLibraryW and
// the factory's exported name), answering commands that a client sends
// through the real bus, over a store double.

#include <windows.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IMessageBusConnectorBasePlugin.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/QuarantineItem.h"
#include "fakes/Doubles.h"
#include "support/RecordingClient.h"

using namespace Nimbex::Utilities;

namespace {

using PluginPointer = std::shared_ptr<IMessageBusConnectorBasePlugin>;
using GetMBPluginFunction = PluginPointer (*)(std::shared_ptr<IMessageBusCallbackConnector>);

// Swaps the file name in the running program's path for the given one. Corvisk.dll must lie beside
// the test program, and the log is written there too.
std::wstring Beside(const wchar_t* name)
{
    wchar_t self[MAX_PATH + 1];
    const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring path(self, size);
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// The plug-in's DLL, loaded by its full path and freed when this goes.
class PluginLibrary {
public:
    PluginLibrary() : module(::LoadLibraryW(Beside(L"Corvisk.dll").c_str()))
    {
        // When the constructor throws, the destructor does not run, so FreeLibrary is not reached
        // with a null module.
        if (module == nullptr)
            throw std::runtime_error("cannot load Corvisk.dll: error " + std::to_string(::GetLastError()));
    }
    ~PluginLibrary() { ::FreeLibrary(module); }
    // A copy would free the same module twice.
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The pointer leads into the DLL's code and is good only while this object lives. The same
    // holds for the plug-in that the function makes.
    GetMBPluginFunction Factory() const
    {
        // This is the mangled C++ name. It encodes the namespace and type of the parameter but not
        // the return type. Renaming the connector changes the string, while a changed return type
        // would still be found here and break the cast below.
        const FARPROC symbol = ::GetProcAddress(
            module, "_Z11GetMBPluginSt10shared_ptrIN6Nimbex9Utilities28IMessageBusCallbackConnectorEE");
        if (symbol == nullptr)
            throw std::runtime_error("GetMBPlugin not found in Corvisk.dll");
        return reinterpret_cast<GetMBPluginFunction>(reinterpret_cast<void*>(symbol));
    }

private:
    HMODULE module;
};

// Member order matters. Members are destroyed in reverse, so library, declared before the bus, the
// client and the plug-in, is freed after them. Moving it below plugin would unload the DLL while
// objects made by its code still exist.
class AWindowsHostWithThePlugin : public ::testing::Test {
protected:
    ~AWindowsHostWithThePlugin() override
    {
        // The routes hold handlers obtained from the plug-in, so they go first, then the plug-in,
        // then what the container holds. One test never adds the routes, so this also runs for
        // names without one.
        for (const auto& name : commandNames)
            bus->RemoveCommandRoute(name);
        plugin.reset();
        DiContainer::Reset();
    }

    void SetUp() override
    {
        // The container is shared by the whole process. Clearing it here as well keeps a store
        // registered elsewhere from reaching this test.
        DiContainer::Reset();
        DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(Settings::Defaults()));
    }

    std::shared_ptr<CallbackConnector> Connector()
    {
        return std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus), L"windows host",
                                                   Beside(L"windows-host.log"));
    }

    // A test must register its store in the container before this call, because the factory throws
    // std::logic_error when there is none.
    void LoadPlugin()
    {
        plugin = library.Factory()(Connector());
        for (const auto& name : commandNames)
            bus->AddCommandRoute(name, plugin->GetHandler(name));
        // The id returned here is handed to ParseCommand in Send, so that the command counts as
        // coming from this client.
        clientId = bus->Subscribe(client);
    }

    std::vector<std::shared_ptr<IMessage>> Send(const std::string& name, nlohmann::ordered_json payload)
    {
        nlohmann::ordered_json command = {{"type", "command"}, {"name", name}, {"payload", std::move(payload)}};
        // Nothing waits between sending and taking the messages, so the tests rely on the reply
        // having reached the client by the time Send returns.
        bus->Send(bus->ParseCommand(command.dump(), clientId));
        return client->Take();
    }

    const std::vector<std::wstring> commandNames = {L"quarantine.getfilecount", L"quarantine.getfiles"};
    PluginLibrary library;
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<TestSupport::RecordingClient> client = std::make_shared<TestSupport::RecordingClient>();
    IMessageBus::SubscriberId clientId = 0;
    PluginPointer plugin;
};

} // namespace

TEST_F(AWindowsHostWithThePlugin, AnswersTheFileCountFromTheStoreInTheContainer)
{
    auto store = std::make_shared<testing::NiceMock<Doubles::MockQuarantine>>();
    ON_CALL(*store, GetFileCount()).WillByDefault(testing::Return(7));
    // The lambda shares ownership of the mock and returns the same one at each call. The container
    // keeps it alive until it is reset.
    DiContainer::RegisterFactory<IQuarantine>([store] { return store; });
    LoadPlugin();

    const auto received = Send("quarantine.getfilecount", nlohmann::ordered_json::object());

    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0]->IsSuccess());
    EXPECT_EQ(received[0]->GetValue(L"payload.filecount"), L"7");
}

TEST_F(AWindowsHostWithThePlugin, ListsNamesOutsideTheBasicPlaneWhole)
{
    // With a 2-byte wchar_t the emoji is a surrogate pair in every wide
    // string; the list page must carry it as one character.
    QuarantineItem::Fields fields;
    fields.filePath = L"C:/quarantine/a.qua";
    fields.sourceFileName = L"r\u00e9sum\u00e9 \U0001F600.pdf";
    fields.threatName = L"Test.Threat";
    auto store = std::make_shared<testing::NiceMock<Doubles::MockQuarantine>>();
    ON_CALL(*store, GetFileCount()).WillByDefault(testing::Return(1));
    ON_CALL(*store, GetItems(testing::_, testing::_, testing::_))
        .WillByDefault([fields](unsigned int, unsigned int, IQuarantine::ItemList& items) {
            // The double ignores the range asked for and always gives this one item. The test is
            // about the text of the page, not about paging.
            items = {std::make_shared<QuarantineItem>(fields)};
            return true;
        });
    DiContainer::RegisterFactory<IQuarantine>([store] { return store; });
    LoadPlugin();

    const auto received = Send("quarantine.getfiles", {{"start", "1"}, {"end", "50"}});

    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0]->IsSuccess());
    std::wistringstream text(received[0]->GetJson());
    boost::property_tree::wptree tree;
    boost::property_tree::read_json(text, tree);
    // The tree stores a JSON array as children with empty keys, so an entry is reached by its
    // place, as begin() does below, and not by a name.
    const auto list = tree.get_child(L"payload.quarantinelist");
    ASSERT_EQ(list.size(), 1u);
    // The whole wide string is compared, both halves of the pair included. A lost or replaced half
    // would show here.
    EXPECT_EQ(list.begin()->second.get<std::wstring>(L"filename"), fields.sourceFileName);
}

TEST_F(AWindowsHostWithThePlugin, FailsToLoadWithoutAStoreInTheContainer)
{
    // The container holds only the product directories from SetUp. The exception is thrown inside
    // the DLL and caught here, so both must be built with compatible C++ runtimes.
    EXPECT_THROW(library.Factory()(Connector()), std::logic_error);
}
