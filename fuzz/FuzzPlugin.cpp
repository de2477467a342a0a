// The real plug-in, loaded from Corvisk.so beside this program, over the real
// store in a temporary folder that holds four items with fixed names. Each
// input line is one command; "%Q%" in it stands for the quarantine folder, so
// that saved inputs name real items on every machine. Invariants: every
// command the bus accepts gets exactly one reply, carrying its id, and the
// process survives whatever the commands ask for.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "IMessageBusConnectorBasePlugin.h"
#include "Ostrel/Text.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/ProductDirectories.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/Settings.h"
#include "support/RecordingClient.h"

using namespace Nimbex::Utilities;
namespace fs = std::filesystem;

namespace {

const char* const GetMBPluginSymbol =
    "_Z11GetMBPluginSt10shared_ptrIN6Nimbex9Utilities28IMessageBusCallbackConnectorEE";
using PluginPointer = std::shared_ptr<IMessageBusConnectorBasePlugin>;
using GetMBPluginFunction = PluginPointer (*)(std::shared_ptr<IMessageBusCallbackConnector>);

constexpr int SeedItems = 4;

// The run's folder, removed when the process exits normally.
std::string runFolder;
void RemoveRunFolder()
{
    std::error_code ignored;
    fs::remove_all(runFolder, ignored);
}

using Client = TestSupport::RecordingClient;

// The host side: folders, store, bus, the loaded plug-in and one client.
// Made once and kept for the whole run (the plug-in file stays loaded).
class Host {
public:
    Host()
    {
        std::string pattern = (fs::temp_directory_path() / "fuzz-plugin-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        runFolder = pattern;
        std::atexit(RemoveRunFolder);
        quarantine = root / "q";
        targets = root / "restored";
        fs::create_directories(quarantine);
        fs::create_directories(targets);
        quarantineUtf8 = quarantine.string();

        Settings settings = Settings::Defaults();
        settings.dataDirectory = root.wstring();
        settings.quarantineDirectory = quarantine.wstring();
        store = std::make_shared<Quarantine>(quarantine.wstring());
        DiContainer::RegisterInstance<IQuarantine>(store);
        DiContainer::RegisterInstance<IProductDirectories>(std::make_shared<ProductDirectories>(settings));

        const fs::path self = fs::read_symlink("/proc/self/exe");
        const std::string pluginFile = (self.parent_path() / "Corvisk.so").string();
        library = ::dlopen(pluginFile.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", pluginFile.c_str(), ::dlerror());
            std::abort();
        }
        auto factory = reinterpret_cast<GetMBPluginFunction>(::dlsym(library, GetMBPluginSymbol));
        FUZZ_CHECK(factory != nullptr);
        auto connector =
            std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(bus), L"fuzz host", L"/dev/null");
        plugin = factory(connector);
        for (const wchar_t* name : {L"quarantine.getfilecount", L"quarantine.getfiles", L"quarantine.delete",
                                    L"quarantine.deleteall", L"quarantine.rescan", L"quarantine.restore"}) {
            bus->AddCommandRoute(name, plugin->GetHandler(name));
            routed.insert(name);
        }
        clientId = bus->Subscribe(client);
    }

    // Puts back the seed items that earlier commands deleted or restored,
    // removes restored files, and lets the store see the folder as it is.
    void Reset()
    {
        for (int i = 1; i <= SeedItems; ++i) {
            const fs::path item = quarantine / ItemLeaf(i);
            if (!fs::exists(item)) {
                QuaFile::WriteOptions options;
                options.durable = false;
                options.type = static_cast<QuarantineItem::ItemType>(i % 3);
                const std::string original = (targets / ("file" + std::to_string(i) + ".txt")).string();
                const std::wstring written = QuaFile::WriteItem(
                    quarantine.wstring(), std::vector<std::uint8_t>(static_cast<std::size_t>(i) * 7, 'a' + i), original,
                    0644, L"Fuzz.Threat", options);
                fs::rename(fs::path(written), item);
            }
        }
        for (const auto& entry : fs::directory_iterator(targets)) {
            fs::remove_all(entry.path());
        }
        store->Refresh();
        client->Take();
    }

    void Run(const std::string& line)
    {
        std::shared_ptr<IMessage> command;
        try {
            command = bus->ParseCommand(line, clientId);
        } catch (const std::invalid_argument&) {
            return; // the host answers such a line itself
        }
        if (routed.count(command->GetName()) == 0) {
            return; // no route: the host answers "unknown command" itself
        }
        const std::wstring id = command->GetId();
        bus->Send(command);
        int replies = 0;
        for (const auto& message : client->Take()) {
            if (message->GetType() == L"reply") {
                FUZZ_CHECK(message->GetId() == id);
                ++replies;
            }
        }
        FUZZ_CHECK(replies == 1);
    }

    const std::string& QuarantineUtf8() const { return quarantineUtf8; }

private:
    static std::string ItemLeaf(int i)
    {
        std::string leaf(32, '0');
        leaf.back() = static_cast<char>('0' + i);
        return leaf + ".qua";
    }

    fs::path root, quarantine, targets;
    std::string quarantineUtf8;
    std::shared_ptr<Quarantine> store;
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<Client> client = std::make_shared<Client>();
    IMessageBus::SubscriberId clientId = 0;
    void* library = nullptr;
    PluginPointer plugin;
    std::set<std::wstring> routed;
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Leaked on purpose: the plug-in's threads and the loaded file outlive
    // every input, and nothing should run their teardown during exit.
    static Host* host = new Host;
    host->Reset();
    const std::string input =
        ReplaceAll(std::string(reinterpret_cast<const char*>(data), size), "%Q%", host->QuarantineUtf8());
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        host->Run(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
