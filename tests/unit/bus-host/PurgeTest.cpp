// The purge's deletion: one call of the delete with the planned ids, and the
// outcome read from what the store lists afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ostrel/NxTime.h"
#include "Ostrel/Text.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/QuarantineItem.h"
#include "host-commands/Purge.h"

namespace {

using BusHost::DeleteItems;
using BusHost::PurgeLimits;
using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::NxTime;
using Nimbex::Utilities::QuarantineItem;

// A store that lists its items newest first and does nothing else.
class ListingStore : public IQuarantine {
public:
    // An item of that name quarantined that many days ago.
    void Add(const std::wstring& name, int daysAgo)
    {
        QuarantineItem::Fields fields;
        fields.filePath = name;
        // The age counts back from the moment of this call, so 40 days put the time stamp 3456000
        // seconds in the past.
        fields.timeStamp = NxTime::FromUnixSeconds(NxTime::Now().ToUnixSeconds() - daysAgo * 86400LL);
        items.push_back(std::make_shared<QuarantineItem>(fields));
        // Sorting after each insertion keeps index 0 the newest item whatever the order of the
        // calls, and GetItems hands the list out as it stands. Seed adds old, middle and young,
        // and the list then reads young, middle, old: the reverse of the order in which the plan
        // is expected.
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return a->GetTimeStamp().ToUnixSeconds() > b->GetTimeStamp().ToUnixSeconds();
        });
    }
    // Takes out every item of that name; a name the list does not hold changes nothing.
    void Forget(const std::wstring& name)
    {
        std::erase_if(items, [&](const auto& item) { return item->GetFilePath() == name; });
    }

    // Both bounds are indexes and last is included: of three items, 0 and 1 give two, and 1 and 10
    // give the last two. A first past the end gives an empty list, still with true.
    bool GetItems(unsigned int first, unsigned int last, ItemList& out) override
    {
        out.clear();
        for (unsigned int i = first; i < items.size() && i <= last; ++i) {
            out.push_back(items[i]);
        }
        return true;
    }
    bool Refresh() override { return true; }
    unsigned int GetFileCount() override { return static_cast<unsigned int>(items.size()); }
    // The store's own deletions report failure and leave the list as it is, so an item vanishes
    // only when the fixture's deleteItems calls Forget.
    bool DeleteAllFiles() override { return false; }
    bool DeleteFiles(const NameList&) override { return false; }
    bool AddFiles(const NameList&) override { return false; }
    bool RemoveFiles(const NameList&) override { return false; }
    std::wstring QuarantineFile(const std::string&, const std::wstring&) override { return {}; }
    bool RescanFiles(const ItemList&) override { return false; }
    bool RestoreFiles(const ItemList&) override { return false; }
    bool DeleteAllFilesExcept(const NameList&) override { return false; }

private:
    ItemList items;
};

// Pairs the store with a deleteItems that plays the host's delete. A case sets stuck and saysDone
// before the purge and compares steps after it.
class APurge : public ::testing::Test {
protected:
    // A fresh store of three items, 40, 20 and 1 days old.
    void Seed()
    {
        // All cases run in one fixture object, so a new store is needed to bring back what the
        // case before deleted.
        store = ListingStore();
        store.Add(L"/q/old.qua", 40);
        store.Add(L"/q/middle.qua", 20);
        store.Add(L"/q/young.qua", 1);
    }

    ListingStore store;
    // What happened, in order: "delete <ids>", "answer", "event".
    std::vector<std::wstring> steps;
    // The names the delete leaves, and whether it says when it is done.
    std::vector<std::wstring> stuck;
    bool saysDone = true;
    // All ids of a call go into one entry of steps, so a second call or another order of the ids
    // would show. The members are read through this at the time of the call, which lets each case
    // change them after construction.
    DeleteItems deleteItems = [this](const std::vector<std::wstring>& ids, const std::function<void()>& deleted) {
        std::wstring step = L"delete";
        for (const auto& id : ids) {
            step += L" " + id;
            if (std::find(stuck.begin(), stuck.end(), id) == stuck.end()) {
                store.Forget(id);
            }
        }
        steps.push_back(step);
        // The callback runs when the items are gone but before "event" is noted, so an answer
        // given from it lands between the two. Without the callback the answer is expected after
        // "event", once the delete has returned.
        if (saysDone) {
            deleted();
        }
        steps.push_back(L"event");
    };
};

// A limit of 10 days plans the items of 40 and 20 days, 30 days only the one of 40, and 100 days
// none. A dry run still names its plan but must not call the delete, so its steps hold the answer
// alone.
TEST_F(APurge, DeletesThePlannedItemsInOneCallAndAnswersWithWhatTheStoreStillListsAsFailed)
{
    const struct {
        const char* what;
        PurgeLimits limits;
        bool dryRun;
        std::vector<std::wstring> stuck;
        bool saysDone;
        std::vector<std::wstring> planned; // oldest first
        // Counts what is really gone, not what was planned: two planned and one stuck give 1, and
        // a dry run with two planned gives 0.
        std::size_t deleted;
        std::vector<std::wstring> failed;
        std::vector<std::wstring> steps;
    } cases[] = {
        {"older than 10 days",
         {10.0, {}},
         false,
         {},
         true,
         {L"/q/old.qua", L"/q/middle.qua"},
         2,
         {},
         {L"delete /q/old.qua /q/middle.qua", L"answer", L"event"}},
        {"one stays",
         {10.0, {}},
         false,
         {L"/q/old.qua"},
         true,
         {L"/q/old.qua", L"/q/middle.qua"},
         1,
         {L"/q/old.qua"},
         {L"delete /q/old.qua /q/middle.qua", L"answer", L"event"}},
        {"all stay, and no word of it",
         {30.0, {}},
         false,
         {L"/q/old.qua"},
         false,
         {L"/q/old.qua"},
         0,
         {L"/q/old.qua"},
         {L"delete /q/old.qua", L"event", L"answer"}},
        {"a dry run", {10.0, {}}, true, {}, true, {L"/q/old.qua", L"/q/middle.qua"}, 0, {}, {L"answer"}},
        {"nothing planned", {100.0, {}}, false, {}, true, {}, 0, {}, {L"answer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seed();
        steps.clear();
        stuck = c.stuck;
        saysDone = c.saysDone;
        // A list and not a single value, so that a second answer would be noticed.
        std::vector<BusHost::PurgeOutcome> answers;

        const auto outcome = BusHost::Purge(store, c.limits, c.dryRun, deleteItems, [&](const auto& answered) {
            answers.push_back(answered);
            steps.push_back(L"answer");
        });

        std::vector<std::wstring> planned;
        for (const auto& item : outcome.planned) {
            planned.push_back(item->GetFilePath());
        }
        EXPECT_EQ(planned, c.planned);
        EXPECT_EQ(outcome.deleted, c.deleted);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_EQ(steps, c.steps);
        // One answer is due even when the delete never calls back. The test stops here otherwise,
        // because the next lines read the first element.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].deleted, outcome.deleted);
        EXPECT_EQ(answers[0].failed, outcome.failed);
    }
}

// Receives what the bus delivers to one client.
class Recorder : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage> message) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    // Hands out a copy made under the lock, so the caller can walk it without holding the lock
    // itself.
    std::vector<std::shared_ptr<IMessage>> Messages()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<IMessage>> messages;
};

TEST(DeletingThroughThePlugin, GivesTheHandlerTheHostsOwnDeleteWhoseReplyReachesNoClientButSaysItIsDone)
{
    const auto bus = std::make_shared<Nimbex::Utilities::MessageBus>();
    const auto client = std::make_shared<Recorder>();
    bus->Subscribe(client);
    std::shared_ptr<IMessage> seen;
    std::vector<std::string> steps;
    // The handler plays the plug-in and does all its sending before it returns. The event ahead of
    // the reply is there to show that not just any message counts as the end of the delete.
    const auto deleteItems = BusHost::DeleteThroughPlugin(bus, [&](std::shared_ptr<IMessage> command) {
        seen = command;
        bus->Send(bus->CreateEvent(L"service.other"));
        steps.push_back("reply");
        bus->Send(bus->CreateReply(command, true));
        steps.push_back("event");
        bus->Send(bus->CreateEvent(L"service.quarantine"));
    });

    // The second id has accents and quotation marks, so it arrives intact only if the command's
    // JSON is escaped and encoded properly.
    deleteItems({L"/q/a.qua", L"/q/\u00e9t\u00e9 \"1\".qua"}, [&] { steps.push_back("done"); });

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->GetName(), L"quarantine.delete");
    const auto command = nlohmann::json::parse(Nimbex::Utilities::Text::ToUtf8(seen->GetJson()));
    // Comparing parsed values leaves spacing and the style of escapes out of it, while an
    // additional member in the payload would still fail. The inner list of two strings becomes a
    // JSON array, and the pair around it an object with the one member "items".
    EXPECT_EQ(command.at("payload"), nlohmann::json({{"items", {"/q/a.qua", "/q/\u00e9t\u00e9 \"1\".qua"}}}))
        << command.dump();
    // Done once, on the reply and not on an event before it.
    EXPECT_EQ(steps, (std::vector<std::string>{"reply", "done", "event"}));
    // The client gets the events, not the reply.
    const auto messages = client->Messages();
    // Two events and one reply were sent, so a third message here would be the reply leaking to
    // the client.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->GetType(), L"event");
    EXPECT_EQ(messages[1]->GetType(), L"event");
    // The delete's sender is gone with the call: a later reply to it reaches nobody.
    EXPECT_FALSE(bus->Send(bus->CreateReply(seen, true)));

    // Without a handler (a plug-in without the delete) nothing is deleted.
    EXPECT_NO_THROW(BusHost::DeleteThroughPlugin(bus, {})({L"/q/a.qua"}, [] {}));
}

} // namespace
