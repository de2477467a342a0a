// The real Corvisk.so, loaded as the host loads it, answering commands that
// a client sends through the real bus, over a store double and over the real
// store in a real folder.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IMessageBusConnectorBasePlugin.h"
#include "Ostrel/Text.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "fakes/Doubles.h"
#include "support/RecordingClient.h"

using namespace Nimbex::Utilities;
namespace fs = std::filesystem;

namespace {

// The factory is a C++ function, so dlsym needs its mangled name. That name encodes the parameter
// type but not the return type: if the factory's parameter changes, the lookup fails, while a
// changed return type would go unnoticed, and GetMBPluginFunction must be kept in step by hand.
const char* const GetMBPluginSymbol =
    "_Z11GetMBPluginSt10shared_ptrIN6Nimbex9Utilities28IMessageBusCallbackConnectorEE";
using PluginPointer = std::shared_ptr<IMessageBusConnectorBasePlugin>;
using GetMBPluginFunction = PluginPointer (*)(std::shared_ptr<IMessageBusCallbackConnector>);

// The plug-in file, opened with dlopen and closed when this goes.
class PluginFile {
public:
    // RTLD_NOW resolves the file's undefined symbols at once, so a missing one fails here and not
    // in the middle of a test. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    explicit PluginFile(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        // Throwing in the constructor means that the destructor does not run, so dlclose does not
        // get a null handle.
        if (handle == nullptr) {
            throw std::runtime_error("Could not load library '" + path + "': " + dlerror());
        }
    }
    // The library's code may be unmapped here, so objects made by the plug-in must be gone before.
    ~PluginFile() { dlclose(handle); }
    // A copy would close the same handle a second time.
    PluginFile(const PluginFile&) = delete;
    PluginFile& operator=(const PluginFile&) = delete;

    // The pointer is good only as long as this object keeps the file open.
    GetMBPluginFunction Factory() const
    {
        void* symbol = dlsym(handle, GetMBPluginSymbol);
        if (symbol == nullptr) {
            throw std::runtime_error("GetMBPlugin not found in the plug-in file");
        }
        // Nothing checks the type at run time; the cast relies on the mangled name and the alias
        // above agreeing.
        return reinterpret_cast<GetMBPluginFunction>(symbol);
    }

private:
    void* handle;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // The process id keeps test programs that run side by side apart, and the counter keeps
        // the folders of one process apart: process 4711 gets corvisk-e2e-4711-1, then
        // corvisk-e2e-4711-2.
        static int counter = 0;
        path =
            fs::temp_directory_path() / ("corvisk-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Process ids are reused, so a run that was killed may have left a folder of this name
        // behind.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TemporaryFolder()
    {
        // The overload with an error code does not throw on a failed removal, which would end the
        // program if it happened in a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    fs::path path;
};

using Client = TestSupport::RecordingClient;

// A host: the real bus, provider and connector, the plug-in loaded from its
// file, its six commands routed to it, and one client.
class AHostWithThePlugin : public ::testing::Test {
protected:
    // The order matters: the routes hold handlers from the plug-in, so they go first, then the
    // plug-in itself, then what the container holds. The library is closed after this body, with
    // the members.
    ~AHostWithThePlugin() override
    {
        for (const auto& name : commandNames) {
            bus->RemoveCommandRoute(name);
        }
        plugin.reset();
        // The container is shared by the whole process; without the reset, one test's store would
        // still be registered in the next.
        DiContainer::Reset();
    }

    // Fill the container before calling this: the factory throws when it finds no store there. The
    // client subscribes last, so it sees nothing of the loading.
    void LoadPlugin()
    {
        connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus), L"e2e host",
                                                        (logFolder.path / "host.log").wstring());
        plugin = file.Factory()(connector);
        // The same list drives the removal in the destructor, so a route added here is also taken
        // away there.
        for (const auto& name : commandNames) {
            bus->AddCommandRoute(name, plugin->GetHandler(name));
        }
        clientId = bus->Subscribe(client);
    }

    // Sends the command and gives everything the client got for it.
    std::vector<std::shared_ptr<IMessage>> Send(const std::string& name, nlohmann::ordered_json payload)
    {
        // ordered_json keeps the members in the order written, where plain json would sort them by
        // name.
        nlohmann::ordered_json command = {{"type", "command"}, {"name", name}, {"payload", std::move(payload)}};
        // The command is parsed with the client's id, which tells the bus who sent it.
        bus->Send(bus->ParseCommand(command.dump(), clientId));
        // Taking the messages empties the client, so each call gives what came for its own
        // command.
        return client->Take();
    }

    // Returns a copy of the subtree, since the parsed tree ends with the function. Text that is no
    // JSON, or a message without a payload, throws and so fails the test.
    static boost::property_tree::wptree PayloadOf(const std::shared_ptr<IMessage>& message)
    {
        std::wistringstream text(message->GetJson());
        boost::property_tree::wptree tree;
        boost::property_tree::read_json(text, tree);
        return tree.get_child(L"payload");
    }

    // The "id" of each entry of the list in the message.
    static std::vector<std::wstring> ListedIds(const std::shared_ptr<IMessage>& message)
    {
        std::vector<std::wstring> ids;
        // Held in a variable because get_child gives a reference into it; looping over the child
        // of a temporary would read a destroyed tree.
        const auto payload = PayloadOf(message);
        for (const auto& [key, entry] : payload.get_child(L"quarantinelist")) {
            ids.push_back(entry.get<std::wstring>(L"id"));
        }
        return ids;
    }

    const std::vector<std::wstring> commandNames = {L"quarantine.getfilecount", L"quarantine.getfiles",
                                                    L"quarantine.delete",       L"quarantine.deleteall",
                                                    L"quarantine.rescan",       L"quarantine.restore"};
    // Declared before the bus, the connector and the plug-in: members are destroyed in reverse
    // order, so the library stays open until they are gone.
    PluginFile file{CORVISK_PLUGIN_FILE};
    TemporaryFolder logFolder;
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<CallbackConnector> connector;
    std::shared_ptr<Client> client = std::make_shared<Client>();
    IMessageBus::SubscriberId clientId = 0;
    PluginPointer plugin;
};

TEST_F(AHostWithThePlugin, AnswersTheFileCountFromTheStoreInTheContainer)
{
    DiContainer::Reset();
    // NiceMock silences gmock's warnings about calls for which the test sets no expectation.
    auto store = std::make_shared<testing::NiceMock<Doubles::MockQuarantine>>();
    ON_CALL(*store, GetFileCount()).WillByDefault(testing::Return(7));
    // The lambda holds the mock by shared pointer, so whoever asks the container gets this same
    // object.
    DiContainer::RegisterFactory<IQuarantine>([store] { return store; });
    DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(Settings::Defaults()));
    LoadPlugin();

    const auto received = Send("quarantine.getfilecount", nlohmann::ordered_json::object());

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->GetType(), L"reply");
    EXPECT_TRUE(received[0]->IsSuccess());
    // The count travels as text in the payload, not as a JSON number.
    EXPECT_EQ(received[0]->GetValue(L"payload.filecount"), L"7");
}

// Resets the container and registers nothing, so the factory has no store to find. The exception
// must also leave the loaded library in a form that the test can catch by its type.
TEST_F(AHostWithThePlugin, FailsToLoadWithoutAStoreInTheContainer)
{
    DiContainer::Reset();
    connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus), L"e2e host",
                                                    (logFolder.path / "host.log").wstring());

    EXPECT_THROW(file.Factory()(connector), std::logic_error);
}

class AHostWithTheRealStore : public AHostWithThePlugin {
protected:
    // Quarantines a file of that name (UTF-8) with the store's writer; gives the item's name.
    std::wstring QuarantineFile(const std::string& name, const std::string& content)
    {
        const fs::path source = sources.path / fs::u8path(name);
        // The unnamed stream is closed at the end of this statement, so the content is in the file
        // before the next line quarantines it.
        std::ofstream(source) << content;
        // The name given back is the full path of the item's file. The tests use it both as the id
        // in commands and to look for the file on disk.
        return QuaFile::QuarantineFile(folder.path.wstring(), source.string(), L"Test.Threat");
    }

    // The store and the product directories must name the same folder. Tests quarantine their
    // files before this call, so the items are there when the plug-in loads.
    void LoadWithStore()
    {
        DiContainer::Reset();
        Settings settings = Settings::Defaults();
        settings.quarantineDirectory = folder.path.wstring();
        DiContainer::RegisterInstance<IQuarantine>(std::make_shared<Quarantine>(folder.path.wstring()));
        DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(settings));
        LoadPlugin();
    }

    // The originals are written to a folder of their own, so they do not lie among the quarantined
    // items.
    TemporaryFolder folder, sources;
};

TEST_F(AHostWithTheRealStore, ListsTwoItemsDeletesOneAndPublishesTheOther)
{
    const std::wstring first = QuarantineFile("first.txt", "one");
    const std::wstring second = QuarantineFile("second.txt", "two");
    LoadWithStore();

    // The positions are sent as text, not as numbers.
    auto received = Send("quarantine.getfiles", {{"start", "1"}, {"end", "50"}});
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0]->IsSuccess());
    const auto list = PayloadOf(received[0]).get_child(L"quarantinelist");
    ASSERT_EQ(list.size(), 2u);
    // A set sorts the names, so the check below has a fixed order whichever item is listed first.
    std::set<std::wstring> filenames;
    for (const auto& [key, entry] : list) {
        std::vector<std::wstring> members;
        for (const auto& [member, value] : entry) {
            members.push_back(member);
        }
        // ElementsAre compares the order too: the members must come in exactly this sequence, with
        // none added.
        EXPECT_THAT(members, testing::ElementsAre(L"id", L"filename", L"timestamp", L"clean", L"type"));
        EXPECT_EQ(entry.get<std::wstring>(L"type"), L"file");
        EXPECT_TRUE(NxTime::Parse(entry.get<std::wstring>(L"timestamp")).has_value());
        filenames.insert(entry.get<std::wstring>(L"filename"));
    }
    EXPECT_THAT(filenames, testing::ElementsAre(testing::HasSubstr(L"first.txt"), testing::HasSubstr(L"second.txt")));
    // The order of the two items is left open, and with it how the store sorts them.
    EXPECT_THAT(ListedIds(received[0]), testing::UnorderedElementsAre(first, second));

    // The inner braces around a single text make a JSON array with one element.
    received = Send("quarantine.delete", {{"items", {Text::ToUtf8(first)}}});

    // A delete brings two messages: first the reply, then an event with the list of what is left.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]->GetType(), L"reply");
    EXPECT_TRUE(received[0]->IsSuccess());
    EXPECT_EQ(received[1]->GetType(), L"event");
    EXPECT_EQ(received[1]->GetName(), L"service.quarantine");
    EXPECT_THAT(ListedIds(received[1]), testing::ElementsAre(second));
    EXPECT_FALSE(fs::exists(fs::path(first)));
    EXPECT_TRUE(fs::exists(fs::path(second)));
}

// Goes through three shapes of wrong payload in turn. The item called `kept` survives the plain
// values of the first step, but the object in the second step names it and deletes it, so only
// `other` is left for deleteall.
TEST_F(AHostWithTheRealStore, SelectsNothingWhenTheItemsAreAPlainValueInsteadOfAnArray)
{
    const std::wstring kept = QuarantineFile("kept.txt", "one");
    const std::wstring other = QuarantineFile("other.txt", "two");
    LoadWithStore();
    const std::string named = Text::ToUtf8(kept);

    // A text, a number or null in place of the array names no item: the
    // command succeeds on none, and the list event shows both items.
    for (const nlohmann::ordered_json& plain :
         {nlohmann::ordered_json(named), nlohmann::ordered_json(7), nlohmann::ordered_json(nullptr)}) {
        // Adds the value under test to a failure message, as the three rounds share the same
        // checks.
        SCOPED_TRACE(plain.dump());
        const auto received = Send("quarantine.delete", {{"items", plain}});
        ASSERT_EQ(received.size(), 2u);
        EXPECT_TRUE(received[0]->IsSuccess());
        EXPECT_THAT(ListedIds(received[1]), testing::UnorderedElementsAre(kept, other));
    }
    EXPECT_TRUE(fs::exists(fs::path(kept)));

    // An object counts with its member values.
    auto received = Send("quarantine.delete", {{"items", {{"first", named}}}});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0]->IsSuccess());
    EXPECT_FALSE(fs::exists(fs::path(kept)));

    // A plain value in place of deleteall's keep-list would keep nothing:
    // the command fails and deletes nothing.
    received = Send("quarantine.deleteall", {{"deselected", Text::ToUtf8(other)}});
    // A failed command, too, is followed by a second message.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0]->IsSuccess());
    EXPECT_EQ(received[0]->GetValue(L"payload.errormsg"), L"Cannot delete all of the quarantine items");
    EXPECT_TRUE(fs::exists(fs::path(other)));
}

// The character takes four bytes in UTF-8 and lies above U+FFFF, so UTF-16 and JSON escapes need a
// surrogate pair for it. Any step that cuts it apart would change the id, and the delete would
// miss the file.
TEST_F(AHostWithTheRealStore, KeepsANameOutsideTheBasicPlaneThroughListAndDelete)
{
    // An item whose file name, and so its id, holds U+1F600.
    const fs::path written(QuarantineFile("smile \xF0\x9F\x98\x80.txt", "content"));
    const fs::path renamed = folder.path / fs::u8path("\xF0\x9F\x98\x80 item.qua");
    // The id is the path of the item's file, so the file itself has to be renamed to bring the
    // character into the id.
    fs::rename(written, renamed);
    LoadWithStore();

    auto received = Send("quarantine.getfiles", {{"start", "1"}, {"end", "10"}});
    ASSERT_EQ(received.size(), 1u);
    const auto ids = ListedIds(received[0]);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], Text::FromUtf8(renamed.string()));
    const auto payload = PayloadOf(received[0]);
    // The original name is kept inside the item, so it is still the "smile" name although the
    // item's file is now called something else.
    EXPECT_EQ(payload.get_child(L"quarantinelist").front().second.get<std::wstring>(L"filename"),
              L"smile \U0001F600.txt");

    // Sends back the id just as it was listed, which closes the circle: file name, list, command,
    // file.
    received = Send("quarantine.delete", {{"items", {Text::ToUtf8(ids[0])}}});

    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received[0]->IsSuccess());
    EXPECT_FALSE(fs::exists(renamed));
}

TEST_F(AHostWithTheRealStore, AnswersAPositionThatIsNoNumberWithTheHostsOwnErrorReply)
{
    LoadWithStore();
    // A good request goes first. Send takes its answer out of the client, so it cannot be counted
    // with the next one.
    Send("quarantine.getfiles", {{"start", "1"}, {"end", "20"}});

    const auto received = Send("quarantine.getfiles", {{"start", "1"}, {"end", "ten"}});

    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0]->IsSuccess());
    // The text is a constant of the connector's base class, not a message worded for this command.
    EXPECT_EQ(received[0]->GetValue(L"payload.errormsg"), MessageBusConnectorBasePlugin::HandlerFailedText);
    // The host goes on: the next command is answered as usual.
    const auto next = Send("quarantine.getfilecount", nlohmann::ordered_json::object());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->GetValue(L"payload.filecount"), L"0");
}

// Eight files for four threads, two each. Every thread works through a client of its own, so a
// lost or doubled reply shows up in that client's count.
TEST_F(AHostWithTheRealStore, AnswersCommandsFromSeveralThreadsAtOnceWithOneReplyEach)
{
    std::vector<std::wstring> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back(QuarantineFile("file" + std::to_string(i) + ".txt", "content"));
    }
    LoadWithStore();
    constexpr int Threads = 4;
    std::vector<std::shared_ptr<Client>> clients;
    std::vector<IMessageBus::SubscriberId> ids;
    for (int t = 0; t < Threads; ++t) {
        clients.push_back(std::make_shared<Client>());
        ids.push_back(bus->Subscribe(clients.back()));
    }
    // Send() of the fixture will not do here: it uses the one shared client and takes its messages
    // right away.
    auto send = [this](IMessageBus::SubscriberId id, const std::string& name, nlohmann::ordered_json payload) {
        nlohmann::ordered_json command = {{"type", "command"}, {"name", name}, {"payload", std::move(payload)}};
        bus->Send(bus->ParseCommand(command.dump(), id));
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // The range differs by thread, from 1 to 5 up to 1 to 8, so the requests are not
            // identical.
            send(ids[t], "quarantine.getfiles", {{"start", "1"}, {"end", std::to_string(5 + t)}});
            // Thread t deletes items 2t and 2t + 1: thread 0 has 0 and 1, thread 3 has 6 and 7. No
            // two threads delete the same item, so each delete can succeed.
            send(ids[t], "quarantine.delete", {{"items", {Text::ToUtf8(names[2 * t])}}});
            send(ids[t], "quarantine.getfilecount", nlohmann::ordered_json::object());
            send(ids[t], "quarantine.delete", {{"items", {Text::ToUtf8(names[2 * t + 1])}}});
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    for (int t = 0; t < Threads; ++t) {
        int replies = 0;
        for (const auto& message : clients[t]->Take()) {
            // A delete also causes list events, and how many of them a client gets is not the
            // point here; only replies are counted.
            if (message->GetType() == L"reply") {
                ++replies;
                EXPECT_TRUE(message->IsSuccess()) << Text::ToUtf8(message->GetName());
            }
        }
        // One reply for each of the four commands that the thread sent.
        EXPECT_EQ(replies, 4) << "client " << t;
    }
    for (const auto& name : names) {
        EXPECT_FALSE(fs::exists(fs::path(Text::ToUtf8(name))));
    }
}

// The names in the dynamic symbol table that the file defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& file)
{
    std::set<std::string> names;
    // The single quotes let the path hold spaces, but not a single quote of its own.
    const std::string command = "nm -D --defined-only '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line of nm has an address, a type letter and a name. Lines with fewer fields are
        // passed over.
        if (fields >> address >> type >> name) {
            names.insert(name);
        }
    }
    // The exit status is known only now. If nm is not installed or cannot read the file, this
    // throws, so the caller does not compare against an empty or partial list.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error(command + " failed");
    }
    return names;
}

// Compares the whole set, so an extra export fails the test just as a missing one does. A change
// to the interface's special members means a change to this list.
TEST(ThePluginFile, ExportsOnlyTheFactoryAndTheDirectoryObserverInterface)
{
    // The mangled type name, shared by three symbols: _ZTV is the vtable, _ZTI the type
    // information and _ZTS its name.
    const std::string observer = "N6Nimbex9Utilities18IDirectoryObserverE";
    const std::set<std::string> expected = {
        GetMBPluginSymbol,
        "_ZN6Nimbex9Utilities18IDirectoryObserverC2Ev",
        "_ZN6Nimbex9Utilities18IDirectoryObserverC2ERKS1_",
        "_ZN6Nimbex9Utilities18IDirectoryObserveraSERKS1_",
        "_ZN6Nimbex9Utilities18IDirectoryObserverD0Ev",
        "_ZN6Nimbex9Utilities18IDirectoryObserverD1Ev",
        "_ZN6Nimbex9Utilities18IDirectoryObserverD2Ev",
        "_ZTV" + observer,
        "_ZTI" + observer,
        "_ZTS" + observer,
    };

    // gcc also emits the complete-object constructors (C1) of this abstract
    // class; clang does not, since no complete object of it can exist.
    auto exported = DefinedDynamicSymbols(CORVISK_PLUGIN_FILE);
    // Erasing a name that is not in the set does nothing, so the same expected list serves both
    // compilers.
    exported.erase("_ZN6Nimbex9Utilities18IDirectoryObserverC1Ev");
    exported.erase("_ZN6Nimbex9Utilities18IDirectoryObserverC1ERKS1_");
    EXPECT_EQ(exported, expected);
}

} // namespace
