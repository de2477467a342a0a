// The real host under load: eight clients send a mixed stream of all six
// commands while a child process changes the quarantine folder ten thousand
// times and a watcher client reads every event. Afterwards the store agrees
// with the folder, every command had exactly one reply, the host logged no
// error but those the failing commands asked for, and its memory is back
// near where it started.

#include <dirent.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FolderChurn.h"
#include "HostHarness.h"
#include "Ostrel/Text.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/QuaFile.h"
#include "support/Sanitized.h"

namespace {

using namespace HostHarness;
using Nimbex::Utilities::MessageBusConnectorBasePlugin;
using nlohmann::json;

std::string Utf8(const wchar_t* text)
{
    return Nimbex::Utilities::Text::ToUtf8(text);
}

constexpr int Clients = 8;
constexpr int MinCommandsPerClient = 60;
const char* const Commands[] = {"quarantine.getfilecount", "quarantine.getfiles", "quarantine.delete",
                                "quarantine.deleteall",    "quarantine.rescan",   "quarantine.restore"};

using TestSupport::Sanitized;

std::set<std::string> FolderIds(const std::string& folder)
{
    std::set<std::string> ids;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qua") == 0) {
                ids.insert(folder + "/" + name);
            }
        }
        ::closedir(dir);
    }
    return ids;
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// What the clients saw, shared between their threads.
struct Tally {
    std::mutex mutex;
    std::map<std::string, int> sent;
    std::map<std::string, int> failed;
    std::multiset<std::string> errorTexts;
    std::vector<std::string> faults;

    void Fault(const std::string& text)
    {
        std::lock_guard lock(mutex);
        if (faults.size() < 20) {
            faults.push_back(text);
        }
    }
};

class AStressedHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(quarantine.c_str(), 0700);
        ::mkdir(staging.c_str(), 0700);
        ::mkdir(restored.c_str(), 0700);
        // Items with distinct original paths under the test's own folder, so
        // that restores never leave it.
        for (int i = 0; i < 48; ++i) {
            Nimbex::Utilities::QuaFile::WriteOptions options;
            options.durable = false;
            options.type = static_cast<Nimbex::Utilities::QuarantineItem::ItemType>(i % 3);
            const std::wstring name = Nimbex::Utilities::QuaFile::WriteItem(
                Nimbex::Utilities::Text::FromUtf8(staging), std::vector<std::uint8_t>(64 + i, 'a' + i % 26),
                restored + "/file" + std::to_string(i) + ".txt", 0640, L"Stress.Threat", options);
            const std::string path = Nimbex::Utilities::Text::ToUtf8(name);
            itemBytes.push_back(ReadFile(path));
            ::unlink(path.c_str());
        }
        // The engine has only the product's test signatures here.
        WriteFile(settings, json{{"logLevel", 2}, {"scan", {{"testSignatureOnly", true}}}}.dump());
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--settings", settings, "--socket", socket, "--quarantine", quarantine}, hostLog);
        ASSERT_TRUE(host->WaitUntilAccepting(socket, 30s)) << ReadFile(hostLog);
    }

    void TearDown() override
    {
        if (host && !host->WaitForExit(0s)) {
            host->Signal(SIGTERM);
            EXPECT_EQ(host->WaitForExit(60s), 0) << ReadFile(hostLog);
        }
    }

    // Valid, invalid and missing item ids, in about equal shares.
    static json Items(std::mt19937& random, const std::set<std::string>& present, const std::string& folder)
    {
        json items = json::array();
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) {
            switch (random() % 4) {
            case 0:
            case 1:
                if (!present.empty()) {
                    auto it = present.begin();
                    std::advance(it, static_cast<long>(random() % present.size()));
                    items.push_back(*it);
                    break;
                }
                [[fallthrough]];
            case 2:
                items.push_back(folder + "/ffffffffffffffffffffffffffffffff.qua");
                break;
            default:
                items.push_back(random() % 2 ? "/etc/passwd" : "not/an/item.qua");
                break;
            }
        }
        return items;
    }

    // One client: commands one after the other, each with exactly one reply.
    void RunClient(int number, const std::atomic<bool>& churnDone, Tally& tally)
    {
        Client client(socket);
        if (!client.Connected()) {
            tally.Fault("client " + std::to_string(number) + " cannot connect");
            return;
        }
        std::mt19937 random(1000 + number);
        for (int n = 0; n < MinCommandsPerClient || !churnDone.load(); ++n) {
            // Delete-all is rare, or the folder would hardly ever hold anything.
            const int pick = static_cast<int>(random() % 100);
            const char* name = pick < 20   ? Commands[0]
                               : pick < 40 ? Commands[1]
                               : pick < 60 ? Commands[2]
                               : pick < 61 ? Commands[3]
                               : pick < 80 ? Commands[4]
                                           : Commands[5];
            const std::set<std::string> present = FolderIds(quarantine);
            json payload = json::object();
            const std::string kind = name;
            if (kind == "quarantine.getfiles") {
                const int start = 1 + static_cast<int>(random() % 40);
                payload = {{"start", random() % 10 ? std::to_string(start) : "first"},
                           {"end", std::to_string(start + static_cast<int>(random() % 20))}};
            } else if (kind == "quarantine.deleteall") {
                payload = {{"deselected", Items(random, present, quarantine)}};
            } else if (kind != "quarantine.getfilecount" && random() % 8 != 0) {
                payload = {{"items", Items(random, present, quarantine)}};
            }
            const bool withId = random() % 10 != 0;
            json command = {{"type", "command"}, {"name", name}, {"payload", payload}};
            const std::string id = "c" + std::to_string(number) + "-" + std::to_string(n);
            if (withId) {
                command["id"] = id;
            }
            if (!client.SendLine(command.dump())) {
                tally.Fault("client " + std::to_string(number) + " lost the host");
                return;
            }
            const auto reply = client.AwaitAnyReply(120s);
            if (!reply) {
                tally.Fault("no reply to " + command.dump());
                return;
            }
            if (reply->value("name", "") != kind || (withId && reply->value("id", "") != id)) {
                tally.Fault("reply " + reply->dump() + " to " + command.dump());
            }
            std::lock_guard lock(tally.mutex);
            ++tally.sent[kind];
            if (reply->value("success", false) != true) {
                ++tally.failed[kind];
                tally.errorTexts.insert(reply->at("payload").value("errormsg", ""));
            }
        }
        // A reply sent twice would arrive before this one.
        const auto last = client.Call(Command("quarantine.getfilecount", "last-" + std::to_string(number)), 120s);
        if (!last) {
            tally.Fault("no reply to the last command of client " + std::to_string(number));
        }
    }

    std::optional<json> Call(Client& client, const json& command) { return client.Call(command, 60s); }

    TempFolder folder;
    std::string quarantine = folder / "q";
    std::string staging = folder / "staging";
    std::string restored = folder / "restored";
    std::string settings = folder / "s.json";
    std::string socket = folder / "bus.sock";
    std::string hostLog = folder / "host.log";
    std::vector<std::string> itemBytes;
    std::unique_ptr<HostProcess> host;
};

TEST_F(AStressedHost, StaysInStepWithAFolderChangedTenThousandTimesWhileEightClientsSendCommands)
{
    // Warm up: the first rescan loads the scan engine, which stays.
    {
        Client warmUp(socket);
        ASSERT_TRUE(warmUp.Connected());
        for (int i = 0; i < 3; ++i) {
            WriteFile(quarantine + "/0000000000000000000000000000000" + std::to_string(i) + ".qua", itemBytes[i]);
        }
        ASSERT_TRUE(Call(warmUp, Command("quarantine.getfiles", "w1", {{"start", "1"}, {"end", "10"}})));
        ASSERT_TRUE(Call(warmUp, Command("quarantine.rescan", "w2",
                                         {{"items", {quarantine + "/00000000000000000000000000000000.qua"}}})));
    }
    const long startKiB = ResidentKiB(host->Pid());

    Client watcher(socket);
    ASSERT_TRUE(watcher.Connected());
    // The churning child is forked before this process starts any thread.
    FolderChurn::Plan plan;
    plan.folder = quarantine;
    plan.staging = staging;
    plan.itemBytes = itemBytes;
    int countsPipe = -1;
    const pid_t churn = FolderChurn::Start(plan, countsPipe);
    ASSERT_GT(churn, 0);

    // The watcher reads every event until told to stop.
    std::mutex eventMutex;
    std::condition_variable eventArrived;
    std::map<std::string, int> events;
    std::vector<std::string> watchFaults;
    std::jthread watching([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto line = watcher.ReadLine(200ms);
            if (!line) {
                continue;
            }
            const json event = json::parse(*line);
            std::lock_guard lock(eventMutex);
            if (event.value("type", "") != "event" || event.value("name", "") != "service.quarantine") {
                watchFaults.push_back(*line);
            } else {
                ++events[event.at("payload").contains("outofsync") ? "outofsync" : "list"];
            }
            eventArrived.notify_all();
        }
    });

    std::atomic<bool> churnDone{false};
    Tally tally;
    FolderChurn::Counts counts;
    int churnStatus = -1;
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.emplace_back([&, i] { RunClient(i, churnDone, tally); });
        }
        churnStatus = FolderChurn::Finish(churn, countsPipe, counts);
        churnDone = true;
    }
    EXPECT_EQ(churnStatus, 0);
    EXPECT_EQ(counts.Total(), plan.changes);

    // A connection that read nothing while the events flowed would have been
    // dropped as a slow reader, so the checks get a fresh one.
    Client control(socket);
    ASSERT_TRUE(control.Connected());
    // The pump brings the store up to date within a few periods; wait until
    // count and list equal the folder, or report how they differ.
    const std::set<std::string> onDisk = FolderIds(quarantine);
    std::set<std::string> listed;
    unsigned long count = 0;
    const auto deadline = Clock::now() + (Sanitized ? 60s : 20s);
    while (true) {
        const auto reply = Call(control, Command("quarantine.getfilecount", "count"));
        const auto list = Call(control, Command("quarantine.getfiles", "list",
                                                {{"start", "1"}, {"end", std::to_string(onDisk.size() + 1)}}));
        if (!reply || !list) {
            ADD_FAILURE() << "the host stopped answering\n" << ReadFile(hostLog);
            break;
        }
        count = std::stoul(reply->at("payload").at("filecount").get<std::string>());
        listed.clear();
        // An empty quarantine lists as the text "", not as an empty array.
        const auto& entries = list->at("payload").at("quarantinelist");
        for (const auto& entry : entries.is_array() ? entries : json::array()) {
            listed.insert(entry.at("id").get<std::string>());
        }
        if ((count == onDisk.size() && listed == onDisk) || Clock::now() > deadline) {
            break;
        }
        std::unique_lock lock(eventMutex);
        eventArrived.wait_for(lock, 500ms);
    }
    std::vector<std::string> missing, extra;
    std::set_difference(onDisk.begin(), onDisk.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), onDisk.begin(), onDisk.end(), std::back_inserter(extra));
    EXPECT_EQ(count, onDisk.size());
    EXPECT_TRUE(missing.empty()) << missing.size() << " items in the folder are not listed, the first "
                                 << missing.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " listed items are not in the folder, the first " << extra.front();

    watching.request_stop();
    watching.join();
    EXPECT_FALSE(watcher.HungUp()) << "the host dropped the watcher";
    EXPECT_TRUE(watchFaults.empty()) << watchFaults.front();
    // Out-of-sync events depend on whether the pump's run or a command's own
    // refresh sees an addition first, so only the list events are certain.
    EXPECT_GT(events["list"], 0);
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults, the first: " << tally.faults.front();
    for (const char* name : Commands) {
        EXPECT_GT(tally.sent[name], 0) << name;
    }

    // Every error line of the host is the error reply of a failed command;
    // the lines at level 3 give the store's reasons behind them.
    std::istringstream log(ReadFile(hostLog));
    std::multiset<std::string> expected = tally.errorTexts;
    for (std::string line; std::getline(log, line);) {
        if (line.find(" [3] quarantine store: ") != std::string::npos) {
            continue;
        }
        const auto level = line.find(" [4] ");
        if (level == std::string::npos && line.find(" [3] ") == std::string::npos) {
            continue;
        }
        std::string text = line.substr(level == std::string::npos ? line.find(" [3] ") + 5 : level + 5);
        // A handler that threw is logged with its reason; its reply says only this.
        if (text.rfind("Command quarantine.", 0) == 0) {
            text = Utf8(MessageBusConnectorBasePlugin::HandlerFailedText);
        }
        const auto it = expected.find(text);
        EXPECT_NE(it, expected.end()) << "unasked-for error in the host log: " << line;
        if (it != expected.end()) {
            expected.erase(it);
        }
    }

    const long endKiB = ResidentKiB(host->Pid());
    // Glibc keeps freed memory in its per-thread arenas, so "back near" allows
    // a few MiB per worker; a leak per command would be far above this. The
    // sanitizers hold freed memory back on purpose (the address sanitizer's
    // quarantine alone may keep 256 MiB), so there the leak checker is the
    // judge instead of the resident size.
    if (!Sanitized) {
        EXPECT_LT(endKiB, startKiB + 48 * 1024) << "VmRSS " << startKiB << " KiB at the start";
    }

    int commands = 0, failures = 0;
    for (const auto& [name, n] : tally.sent) {
        commands += n;
        failures += tally.failed[name];
    }
    std::cout << "stress: " << counts.addedByRename << " adds by rename, " << counts.addedInPlace << " in place, "
              << counts.removed << " removals, " << counts.renamed << " renames; " << commands << " commands ("
              << failures << " failed as asked); " << events["outofsync"] << " out-of-sync and " << events["list"]
              << " list events; " << onDisk.size() << " items at the end; VmRSS " << startKiB << " -> " << endKiB
              << " KiB" << std::endl;
}

} // namespace
